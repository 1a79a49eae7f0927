// The cells of the window.
#include "console/screen.h"

#include <algorithm>
#include <cstring>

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
  written.kind = CellKind::WideLeft;
  cell(x, y) = written;
  written.kind = CellKind::WideRight;
  cell(x + 1, y) = written;
}

void Screen::put_bytes(int x, int y, std::string_view bytes, std::uint8_t attr) {
  Cell written;
  written.size = 1;
  written.attr = attr;
  written.kind = CellKind::Narrow;
  const int last = x + static_cast<int>(bytes.size()) - 1;
  split_wide(x, y);
  split_wide(last, y);
  Cell* target = &cell(x, y);
  for (const char byte : bytes) {
    written.bytes[0] = byte;
    *target++ = written;
  }
}

void Screen::blank(int x_from, int x_to, int y, std::uint8_t attr) {
  split_wide(x_from, y);
  split_wide(x_to, y);
  std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(index(x_from, y)),
            cells_.begin() + static_cast<std::ptrdiff_t>(index(x_to, y)) + 1, space(attr));
}

void Screen::scroll_up(int rows, const Cell& fill) {
  rows = std::clamp(rows, 0, window_.height);
  const auto moved = static_cast<std::ptrdiff_t>(rows * window_.width);
  std::move(cells_.begin() + moved, cells_.end(), cells_.begin());
  std::fill(cells_.end() - moved, cells_.end(), fill);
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
