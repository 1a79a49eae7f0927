// The cells of the window.
#include "console/screen.h"

#include <algorithm>
#include <cstring>

#include "console/glyphs.h"

namespace console {

Cell space(std::uint8_t attr) {
  Cell blank;
  blank.bytes[0] = ' ';
  blank.size = 1;
  blank.attr = attr;
  blank.kind = CellKind::Narrow;
  return blank;
}

Screen::Screen(Window window)
    : window_(window), cells_(static_cast<std::size_t>(window.width * window.height)) {}

void Screen::split_wide(int x, int y) {
  if (!any_wide_) return;
  switch (at(x, y).kind) {
    case CellKind::WideLeft:
      cell(x + 1, y) = space(at(x + 1, y).attr);
      break;
    case CellKind::WideRight:
      cell(x - 1, y) = space(at(x - 1, y).attr);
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
  if (cells == 1) {
    written.kind = CellKind::Narrow;
    cell(x, y) = written;
    return;
  }
  split_wide(x + 1, y);
  any_wide_ = true;
  written.kind = CellKind::WideLeft;
  cell(x, y) = written;
  written.kind = CellKind::WideRight;
  cell(x + 1, y) = written;
}

// Each cell is made in a register, its byte in the lowest byte of a word,
// and stored whole: one store per cell.
std::size_t Screen::put_plain(int x, int y, std::string_view bytes, bool any_byte,
                              std::uint8_t attr) {
  const std::size_t room = static_cast<std::size_t>(window_.width - x + 1);
  const std::size_t limit = std::min(bytes.size(), room);
  std::size_t count = 0;
  while (count < limit &&
         (any_byte || is_printable_ascii(static_cast<unsigned char>(bytes[count]))))
    ++count;
  if (count == 0) return 0;
  split_wide(x, y);
  split_wide(x + static_cast<int>(count) - 1, y);
  static_assert(sizeof(Cell) == sizeof(std::uint64_t));
  const Cell blank = space(attr);
  std::uint64_t word = 0;
  std::memcpy(&word, &blank, sizeof word);
  word &= ~std::uint64_t{0xFF};
  Cell* const first = &cell(x, y);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t glyph = word | static_cast<unsigned char>(bytes[i]);
    std::memcpy(static_cast<void*>(first + i), &glyph, sizeof glyph);
  }
  return count;
}

void Screen::blank(int x_from, int x_to, int y, std::uint8_t attr) {
  split_wide(x_from, y);
  split_wide(x_to, y);
  std::fill(&cell(x_from, y), &cell(x_to, y) + 1, space(attr));
}

void Screen::scroll_up(int rows, const Cell& fill) {
  rows = std::clamp(rows, 0, window_.height);
  top_ = (top_ + rows) % window_.height;
  for (int y = window_.height - rows + 1; y <= window_.height; ++y) {
    std::fill(row_cells(y), row_cells(y) + window_.width, fill);
  }
}

bool Screen::operator==(const Screen& other) const {
  if (!(window_ == other.window_)) return false;
  for (int y = 1; y <= window_.height; ++y) {
    if (!std::equal(row_cells(y), row_cells(y) + window_.width, other.row_cells(y))) return false;
  }
  return true;
}

void Screen::forget() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
}

std::string Screen::row(int y, char unknown) const {
  std::string text;
  for (int x = 1; x <= window_.width; ++x) {
    const Cell& shown = at(x, y);
    if (!shown.known()) {
      text += unknown;
    } else if (shown.kind != CellKind::WideRight) {
      text += shown.glyph();
    }
  }
  return text;
}

}  // namespace console
