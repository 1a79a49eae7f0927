// The cells of a text window: what each one holds as far as the program
// knows. A cell the program never wrote is unknown: whatever the terminal
// had there at start-up stays, and nothing is ever drawn over it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

struct Window {
  int width = 80;
  int height = 25;
  bool operator==(const Window&) const = default;
};

struct Position {
  int x = 1;
  int y = 1;
  bool operator==(const Position&) const = default;
};

enum class CellKind : std::uint8_t {
  Unknown,
  Narrow,
  // The two cells of a wide glyph; both hold the glyph's bytes.
  WideLeft,
  WideRight,
};

// One cell: a glyph's display bytes (at most four, one UTF-8 character)
// and its attribute.
struct Cell {
  std::array<char, 4> bytes{};
  std::uint8_t size = 0;
  std::uint8_t attr = 0;
  CellKind kind = CellKind::Unknown;

  bool known() const { return kind != CellKind::Unknown; }
  std::string_view glyph() const { return {bytes.data(), size}; }
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  explicit Screen(Window window);

  Window window() const { return window_; }
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

  // A glyph of one or two cells from column x of row y; the caller keeps it
  // inside the row. Half of a wide glyph that is overwritten leaves its other
  // half a space in that glyph's attribute, as terminals leave it.
  void put(int x, int y, std::string_view glyph, int cells, std::uint8_t attr);
  // One-cell glyphs of one byte each, the common case of a statement.
  void put_bytes(int x, int y, std::string_view bytes, std::uint8_t attr);
  // Cells x_from to x_to of row y become spaces in attr.
  void blank(int x_from, int x_to, int y, std::uint8_t attr);
  // Rows move up by `rows` (at most the height); every cell of the rows that
  // come in at the bottom is `fill` (a space, or unknown).
  void scroll_up(int rows, const Cell& fill);
  // Every cell unknown.
  void forget();

  // The row's glyphs, the second cell of a wide glyph adding nothing and an
  // unknown cell shown as `unknown`: for tests and diagnostics.
  std::string row(int y, char unknown = '.') const;

  bool operator==(const Screen&) const = default;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>((y - 1) * window_.width + (x - 1));
  }
  Cell& cell(int x, int y) { return cells_[index(x, y)]; }
  // Before cell x of row y is written: the other half of a wide glyph it
  // belongs to becomes a space.
  void split_wide(int x, int y);

  Window window_;
  std::vector<Cell> cells_;
};

// A space in attr: what blanking and scrolling leave.
Cell space(std::uint8_t attr);

}  // namespace console
