// The cells of a text window: what each one holds as far as the program
// knows. A cell the program never wrote is unknown: whatever the terminal
// had there at start-up stays, and nothing is ever drawn over it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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
// and its attribute. Eight bytes, aligned, so rows are filled and compared
// a word at a time.
struct alignas(8) Cell {
  std::array<char, 4> bytes{};
  std::uint8_t size = 0;
  std::uint8_t attr = 0;
  CellKind kind = CellKind::Unknown;

  bool known() const { return kind != CellKind::Unknown; }
  std::string_view glyph() const { return {bytes.data(), size}; }
  bool operator==(const Cell&) const = default;
};

// A space in attr: what blanking and scrolling leave.
constexpr Cell space(std::uint8_t attr) {
  Cell blank;
  blank.bytes[0] = ' ';
  blank.size = 1;
  blank.attr = attr;
  blank.kind = CellKind::Narrow;
  return blank;
}

class Screen {
 public:
  explicit Screen(Window window);

  Window window() const { return window_; }
  Cell at(int x, int y) const {
    const Tail& blank = tail(y);
    return x >= blank.from ? space(blank.attr) : row_cells(y)[x - 1];
  }

  // A glyph of one or two cells from column x of row y; the caller keeps it
  // inside the row. Half of a wide glyph that is overwritten leaves its other
  // half a space in that glyph's attribute, as terminals leave it.
  void put(int x, int y, std::string_view glyph, int cells, std::uint8_t attr);
  // One-cell glyphs of one byte each, shown as they are (printable ASCII,
  // or any byte in CodePage mode), from column x as far as they go and the
  // row has room: the common case of a statement. Returns how many.
  std::size_t put_plain(int x, int y, std::string_view bytes, bool any_byte, std::uint8_t attr);
  // Cells x_from to x_to of row y become spaces in attr.
  void blank(int x_from, int x_to, int y, std::uint8_t attr);
  // Rows move up by `rows` (at most the height); every cell of the rows that
  // come in at the bottom is `fill` (a space, or unknown).
  void scroll_up(int rows, const Cell& fill);
  // Every cell unknown.
  void forget();
  // How many of the top rows were on the terminal when the program started:
  // the rows that scroll in come at the bottom, so these are always the top
  // ones, and they go first.
  int rows_from_start() const { return rows_from_start_; }

  // The row's glyphs, the second cell of a wide glyph adding nothing and an
  // unknown cell shown as `unknown`: for tests and diagnostics.
  std::string row(int y, char unknown = '.') const;

  bool operator==(const Screen& other) const;

 private:
  // The end of a row that is blank: its cells from `from` to the right edge
  // are spaces in `attr`, whatever the stored cells say. Blanking to the
  // edge and scrolling a row in store nothing; the walk blanks four rows
  // for every directory it enters, and the next statement mostly writes
  // over them again.
  struct Tail {
    int from;
    std::uint8_t attr;
  };

  // Rows are kept in a ring, so a scroll moves no cell: row 1 is at top_.
  int ring_row(int y) const {
    const int row = top_ + y - 1;
    return row >= window_.height ? row - window_.height : row;
  }
  const Cell* row_cells(int y) const {
    return cells_.data() + static_cast<std::ptrdiff_t>(ring_row(y)) * window_.width;
  }
  Cell* row_cells(int y) { return const_cast<Cell*>(std::as_const(*this).row_cells(y)); }
  const Tail& tail(int y) const { return tails_[static_cast<std::size_t>(ring_row(y))]; }
  Tail& tail(int y) { return tails_[static_cast<std::size_t>(ring_row(y))]; }
  Tail no_tail() const { return Tail{window_.width + 1, 0}; }

  // Cells x_from to x_to of row y are about to be written: the blank end of
  // the row before x_from is stored, and what they cover leaves it.
  void prepare_write(int x_from, int x_to, int y);
  // Stores the blank end of row y up to column x_to.
  void store_tail(int x_to, int y);
  // Before cell x of row y is written: the other half of a wide glyph it
  // belongs to becomes a space.
  void split_wide(int x, int y) {
    if (any_wide_) split_wide_glyph(x, y);
  }
  void split_wide_glyph(int x, int y);
  void fill_cells(int x_from, int x_to, int y, const Cell& fill);

  Window window_;
  std::vector<Cell> cells_;
  std::vector<Tail> tails_;
  int top_ = 0;
  int rows_from_start_;
  // No wide glyph was ever put: nothing can be split.
  bool any_wide_ = false;
};

}  // namespace console
