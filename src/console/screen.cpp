// The cells of the window.
#include "console/screen.h"

#include <algorithm>
#include <cstring>

#include "console/glyphs.h"

namespace console {

namespace {

// A cell as the word it is stored in: rows are filled a word per cell.
std::uint64_t as_word(const Cell& cell) {
  // The cell is copied into one 64-bit word, so Cell must be exactly eight bytes.
  static_assert(sizeof(Cell) == sizeof(std::uint64_t));
  std::uint64_t word = 0;
  std::memcpy(&word, &cell, sizeof word);
  return word;
}

// Columns are 1-based and inclusive, and the caller must already have grown the vector to x_to;
// when x_to < x_from nothing is written.
void fill_cells(std::vector<Cell>& cells, int x_from, int x_to, const Cell& fill) {
  const std::uint64_t word = as_word(fill);
  Cell* const first = cells.data() + (x_from - 1);
  for (int i = 0; i <= x_to - x_from; ++i) {
    std::memcpy(static_cast<void*>(first + i), &word, sizeof word);
  }
}

// Only grows: a row never loses stored cells here.
void grow(std::vector<Cell>& cells, int x_to) {
  if (static_cast<int>(cells.size()) < x_to) cells.resize(static_cast<std::size_t>(x_to));
}

}  // namespace

// Each row starts with no stored cells and blank_from one past the right edge, so it has no blank
// end and every cell reads as unknown; user_rows is clamped to 0..height.
Screen::Screen(Window window, int user_rows)
    : window_(window),
      rows_(static_cast<std::size_t>(window.height), Row{{}, window.width + 1}),
      user_rows_(std::clamp(user_rows, 0, window.height)) {}

void Screen::clear(Row& row) const {
  row.cells.clear();
  row.blank_from = window_.width + 1;
}

// Example: blank_from 30, x_to 40 stores columns 30 to 40 as spaces in blank_attr and moves
// blank_from to 41, so the blank end still covers 41 to the edge.
void Screen::store_blank_end(Row& row, int x_to) const {
  if (x_to < row.blank_from) return;
  grow(row.cells, x_to);
  fill_cells(row.cells, row.blank_from, x_to, space(row.blank_attr));
  row.blank_from = x_to + 1;
}

// Example: blank_from 10 and a write to 20..25 stores 10..19 as spaces first, grows to 25 and sets
// blank_from 26; without the first step, columns 10..19 would fall out of the blank end and read
// as unknown.
void Screen::prepare_write(Row& row, int x_from, int x_to) const {
  store_blank_end(row, x_from - 1);
  grow(row.cells, x_to);
  if (x_to >= row.blank_from) row.blank_from = x_to + 1;
}

// Past the stored cells or inside the blank end no wide glyph can lie. The left half's partner is
// at x+1 (index x); the right half's is at x-1 (index x-2).
void Screen::split_wide_glyph(Row& row, int x) const {
  const int stored = static_cast<int>(row.cells.size());
  if (x > stored || x >= row.blank_from) return;
  Cell* const cells = row.cells.data();
  switch (cells[x - 1].kind) {
    case CellKind::WideLeft:
      cells[x] = space(cells[x].attr);
      break;
    case CellKind::WideRight:
      cells[x - 2] = space(cells[x - 2].attr);
      break;
    default:
      break;
  }
}

// Glyph bytes beyond four are dropped; both columns a wide glyph covers are split before
// prepare_write moves blank_from.
void Screen::put(int x, int y, std::string_view glyph, int cells, std::uint8_t attr) {
  Cell written;
  const std::size_t size = std::min(glyph.size(), written.bytes.size());
  std::memcpy(written.bytes.data(), glyph.data(), size);
  written.size = static_cast<std::uint8_t>(size);
  written.attr = attr;
  Row& line = row_at(y);
  split_wide(line, x);
  if (cells == 2) split_wide(line, x + 1);
  prepare_write(line, x, x + cells - 1);
  Cell* const row = line.cells.data();
  if (cells == 1) {
    written.kind = CellKind::Narrow;
    row[x - 1] = written;
    return;
  }
  // From now on every write checks for a wide glyph it cuts.
  any_wide_ = true;
  written.kind = CellKind::WideLeft;
  row[x - 1] = written;
  written.kind = CellKind::WideRight;
  row[x] = written;
}

// Each cell is made in a register, its byte in the lowest byte of a word,
// and stored whole: one store per cell.
std::size_t Screen::put_plain(int x, int y, std::string_view bytes, bool any_byte,
                              std::uint8_t attr) {
  // Columns from x to the right edge: width 80, x 75 gives 6.
  const std::size_t room = static_cast<std::size_t>(window_.width - x + 1);
  const std::size_t limit = std::min(bytes.size(), room);
  std::size_t count = 0;
  while (count < limit &&
         (any_byte || is_printable_ascii(static_cast<unsigned char>(bytes[count])))) {
    ++count;
  }
  // No plain byte at the front: the caller takes the glyph path.
  if (count == 0) return 0;
  const int last = x + static_cast<int>(count) - 1;
  Row& line = row_at(y);
  split_wide(line, x);
  // Only the run's two ends can cut a wide glyph; one wholly inside is overwritten.
  split_wide(line, last);
  prepare_write(line, x, last);
  // A space's size, attr and Narrow kind stay; only the glyph byte changes per cell.
  const std::uint64_t word = as_word(space(attr)) & ~std::uint64_t{0xFF};
  Cell* const first = line.cells.data() + (x - 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t glyph = word | static_cast<unsigned char>(bytes[i]);
    std::memcpy(static_cast<void*>(first + i), &glyph, sizeof glyph);
  }
  return count;
}

// Blanking to the right edge stores nothing: the row's blank end grows to
// cover it, and the cells stored under it are dropped. What lay before
// x_from in an old blank end of another attribute is stored first.
void Screen::blank(int x_from, int x_to, int y, std::uint8_t attr) {
  Row& line = row_at(y);
  split_wide(line, x_from);
  split_wide(line, x_to);
  // Short of the edge the spaces are stored like any write.
  if (x_to < window_.width) {
    prepare_write(line, x_from, x_to);
    fill_cells(line.cells, x_from, x_to, space(attr));
    return;
  }
  // Already inside a blank end of the same attribute: nothing changes.
  if (x_from >= line.blank_from && line.blank_attr == attr) return;
  store_blank_end(line, x_from - 1);
  line.blank_from = x_from;
  line.blank_attr = attr;
  // Example: 50 stored cells and blank(30, width) keep 29 stored cells and make 30 the new blank
  // end.
  if (static_cast<int>(line.cells.size()) >= x_from)
    line.cells.resize(static_cast<std::size_t>(x_from - 1));
}

void Screen::scroll_up(int rows, std::optional<std::uint8_t> blank_attr) {
  rows = std::clamp(rows, 0, window_.height);
  // The old top rows become the bottom rows and are cleared; with rows equal to the height, top_
  // stays and every row is cleared.
  top_ = (top_ + rows) % window_.height;
  user_rows_ = std::max(0, user_rows_ - rows);
  for (int y = window_.height - rows + 1; y <= window_.height; ++y) {
    Row& line = row_at(y);
    clear(line);
    if (blank_attr) {
      line.blank_from = 1;
      line.blank_attr = *blank_attr;
    }
  }
}

void Screen::forget() {
  for (Row& line : rows_) clear(line);
}

void Screen::forget_row(int y) {
  clear(row_at(y));
}

// Forgetting to the right edge stores nothing: the blank end goes.
void Screen::forget_cells(int x_from, int x_to, int y) {
  // Widens the range to the whole of a wide glyph it cuts, reading the row before anything
  // changes.
  if (at(x_from, y).kind == CellKind::WideRight) --x_from;
  if (at(x_to, y).kind == CellKind::WideLeft) ++x_to;
  Row& line = row_at(y);
  if (x_to >= window_.width) {
    store_blank_end(line, x_from - 1);
    line.blank_from = window_.width + 1;
    if (static_cast<int>(line.cells.size()) >= x_from)
      line.cells.resize(static_cast<std::size_t>(x_from - 1));
    return;
  }
  // The blank end up to x_to is stored, so the cells after x_to keep their spaces when
  // x_from..x_to become unknown.
  store_blank_end(line, x_to);
  grow(line.cells, x_to);
  std::fill(line.cells.begin() + (x_from - 1), line.cells.begin() + x_to, Cell{});
}

// A wide glyph whose right half lies outside is not shown either.
void Screen::clip(Window visible) {
  for (int y = 1; y <= window_.height; ++y) {
    // Rows below the visible height lose everything, blank end included.
    if (y > visible.height) {
      clear(row_at(y));
    } else if (visible.width < window_.width) {
      forget_cells(visible.width + 1, window_.width, y);
    }
  }
}

void Screen::copy_row(const Screen& other, int y) {
  const Row& from = other.row_at(y);
  Row& to = row_at(y);
  to.cells.assign(from.cells.begin(), from.cells.end());
  to.blank_from = from.blank_from;
  to.blank_attr = from.blank_attr;
  // Copied wide glyphs keep later writes checking for splits.
  any_wide_ = any_wide_ || other.any_wide_;
}

std::string Screen::row(int y, char unknown) const {
  std::string text;
  for (int x = 1; x <= window_.width; ++x) {
    const Cell shown = at(x, y);
    if (!shown.known()) {
      text += unknown;
    } else if (shown.kind != CellKind::WideRight) {
      text += shown.glyph();
    }
  }
  return text;
}

// Compares through at(), so stored spaces equal a blank end in the same attribute; top_ and
// user_rows_ are not compared.
bool Screen::operator==(const Screen& other) const {
  if (!(window_ == other.window_)) return false;
  for (int y = 1; y <= window_.height; ++y) {
    for (int x = 1; x <= window_.width; ++x) {
      if (!(at(x, y) == other.at(x, y))) return false;
    }
  }
  return true;
}

}  // namespace console
