// The cells of a text window: what each one holds as far as the program
// knows. A cell the program never wrote is unknown: whatever the terminal
// had there at start-up stays, and nothing is ever drawn over it.
//
// Memory follows the cells written, not the window's area: a row holds the
// cells up to the last one written, and a blank end (CLREOL, a row scrolled
// in) stores nothing. A window of any size the system reports costs one
// small record per row until the program writes there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// The rows that hold the user's own lines at start-up: those above the
// cursor, and the cursor's row when text stands before the cursor there.
// The rows below (and the cursor's, when the cursor is in column 1) are
// the program's: blank when it starts, whatever it later writes there.
constexpr int user_rows_at(Position cursor) {
  return cursor.x > 1 ? cursor.y : cursor.y - 1;
}

class Screen {
 public:
  // Every cell unknown; the top `user_rows` rows hold the user's lines.
  Screen(Window window, int user_rows);

  Window window() const { return window_; }
  Cell at(int x, int y) const {
    const Row& line = row_at(y);
    if (x >= line.blank_from) return space(line.blank_attr);
    return x <= static_cast<int>(line.cells.size()) ? line.cells[static_cast<std::size_t>(x - 1)]
                                                    : Cell{};
  }
  // Past the stored cells of row y every cell is its blank end (from
  // blank_from) or unknown: a frame compares that part as one run.
  int stored(int y) const { return static_cast<int>(row_at(y).cells.size()); }
  int blank_from(int y) const { return row_at(y).blank_from; }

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
  // Rows move up by `rows` (at most the height); the rows that come in at
  // the bottom are spaces in blank_attr, or unknown without it.
  void scroll_up(int rows, std::optional<std::uint8_t> blank_attr);
  // Every cell unknown; of row y only; cells x_from to x_to of row y, and
  // the rest of a wide glyph they cut.
  void forget();
  void forget_row(int y);
  void forget_cells(int x_from, int x_to, int y);
  // Cells outside `visible` (a terminal smaller than the window) unknown.
  void clip(Window visible);
  // Row y becomes row y of `other`, a screen of the same window.
  void copy_row(const Screen& other, int y);
  // How many of the top rows still hold the user's lines: the rows that
  // scroll in come at the bottom, so these are always the top ones, and
  // they go first.
  int user_rows() const { return user_rows_; }

  // The row's glyphs, the second cell of a wide glyph adding nothing and an
  // unknown cell shown as `unknown`: for tests and diagnostics.
  std::string row(int y, char unknown = '.') const;

  bool operator==(const Screen& other) const;

 private:
  // A row's cells from column 1 up to the last one stored; then, from
  // blank_from to the right edge, spaces in blank_attr whatever is stored
  // there. Blanking to the edge and scrolling a row in store nothing: the
  // walk blanks three rows for every directory it enters, and the next
  // statement mostly writes over them again.
  struct Row {
    std::vector<Cell> cells;
    int blank_from;
    std::uint8_t blank_attr = 0;
  };

  // Rows are kept in a ring, so a scroll moves no cell: row 1 is at top_.
  const Row& row_at(int y) const { return rows_[ring_row(y)]; }
  Row& row_at(int y) { return rows_[ring_row(y)]; }
  std::size_t ring_row(int y) const {
    const int row = top_ + y - 1;
    return static_cast<std::size_t>(row >= window_.height ? row - window_.height : row);
  }
  void clear(Row& row) const;

  // Cells x_from to x_to of the row are about to be written: they are
  // stored, the blank end before x_from is stored, and what they cover
  // leaves it.
  void prepare_write(Row& row, int x_from, int x_to) const;
  // Stores the blank end of the row up to column x_to.
  void store_blank_end(Row& row, int x_to) const;
  // Before cell x of the row is written: the other half of a wide glyph it
  // belongs to becomes a space.
  void split_wide(Row& row, int x) const {
    if (any_wide_) split_wide_glyph(row, x);
  }
  void split_wide_glyph(Row& row, int x) const;

  Window window_;
  std::vector<Row> rows_;
  int top_ = 0;
  int user_rows_;
  // No wide glyph was ever put: nothing can be split.
  bool any_wide_ = false;
};

}  // namespace console
