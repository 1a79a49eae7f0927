// The cells of the window.
#include "console/screen.h"

#include <algorithm>
#include <cstring>

#include "console/glyphs.h"

namespace console {

namespace {

// A cell as the word it is stored in: rows are filled a word per cell.
std::uint64_t as_word(const Cell& cell) {
  static_assert(sizeof(Cell) == sizeof(std::uint64_t));
  std::uint64_t word = 0;
  std::memcpy(&word, &cell, sizeof word);
  return word;
}

}  // namespace

Screen::Screen(Window window)
    : window_(window),
      cells_(static_cast<std::size_t>(window.width * window.height)),
      tails_(static_cast<std::size_t>(window.height), no_tail()),
      rows_from_start_(window.height) {}

void Screen::fill_cells(int x_from, int x_to, int y, const Cell& fill) {
  const std::uint64_t word = as_word(fill);
  Cell* const first = row_cells(y) + (x_from - 1);
  for (int i = 0; i <= x_to - x_from; ++i) {
    std::memcpy(static_cast<void*>(first + i), &word, sizeof word);
  }
}

void Screen::store_tail(int x_to, int y) {
  Tail& blank = tail(y);
  if (x_to < blank.from) return;
  fill_cells(blank.from, x_to, y, space(blank.attr));
  blank.from = x_to + 1;
}

void Screen::prepare_write(int x_from, int x_to, int y) {
  store_tail(x_from - 1, y);
  Tail& blank = tail(y);
  if (x_to >= blank.from) blank.from = x_to + 1;
}

void Screen::split_wide_glyph(int x, int y) {
  Cell* const row = row_cells(y);
  switch (at(x, y).kind) {
    case CellKind::WideLeft:
      row[x] = space(row[x].attr);
      break;
    case CellKind::WideRight:
      row[x - 2] = space(row[x - 2].attr);
      break;
    default:
      break;
  }
}

void Screen::put(int x, int y, std::string_view glyph, int cells, std::uint8_t attr) {
  Cell written;
  const std::size_t size = std::min(glyph.size(), written.bytes.size());
  std::memcpy(written.bytes.data(), glyph.data(), size);
  written.size = static_cast<std::uint8_t>(size);
  written.attr = attr;
  split_wide(x, y);
  if (cells == 2) split_wide(x + 1, y);
  prepare_write(x, x + cells - 1, y);
  Cell* const row = row_cells(y);
  if (cells == 1) {
    written.kind = CellKind::Narrow;
    row[x - 1] = written;
    return;
  }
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
  const std::size_t room = static_cast<std::size_t>(window_.width - x + 1);
  const std::size_t limit = std::min(bytes.size(), room);
  std::size_t count = 0;
  while (count < limit &&
         (any_byte || is_printable_ascii(static_cast<unsigned char>(bytes[count])))) {
    ++count;
  }
  if (count == 0) return 0;
  const int last = x + static_cast<int>(count) - 1;
  split_wide(x, y);
  split_wide(last, y);
  prepare_write(x, last, y);
  const std::uint64_t word = as_word(space(attr)) & ~std::uint64_t{0xFF};
  Cell* const first = row_cells(y) + (x - 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t glyph = word | static_cast<unsigned char>(bytes[i]);
    std::memcpy(static_cast<void*>(first + i), &glyph, sizeof glyph);
  }
  return count;
}

// Blanking to the right edge stores nothing: the row's blank end grows to
// cover it. The old blank end, when in another attribute and to the right
// of x_from, is stored first.
void Screen::blank(int x_from, int x_to, int y, std::uint8_t attr) {
  split_wide(x_from, y);
  split_wide(x_to, y);
  if (x_to < window_.width) {
    prepare_write(x_from, x_to, y);
    fill_cells(x_from, x_to, y, space(attr));
    return;
  }
  Tail& blank = tail(y);
  if (blank.attr != attr) store_tail(window_.width, y);
  if (x_from < blank.from || blank.attr != attr) blank = Tail{x_from, attr};
}

void Screen::scroll_up(int rows, const Cell& fill) {
  rows = std::clamp(rows, 0, window_.height);
  top_ = (top_ + rows) % window_.height;
  rows_from_start_ = std::max(0, rows_from_start_ - rows);
  for (int y = window_.height - rows + 1; y <= window_.height; ++y) {
    if (fill.known() && fill == space(fill.attr)) {
      tail(y) = Tail{1, fill.attr};
    } else {
      fill_cells(1, window_.width, y, fill);
      tail(y) = no_tail();
    }
  }
}

void Screen::forget() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
  std::fill(tails_.begin(), tails_.end(), no_tail());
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
