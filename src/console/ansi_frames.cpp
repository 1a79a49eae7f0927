// Frames into ANSI control sequences.
#include "console/ansi_frames.h"

namespace console {

namespace {

// ANSI colour index of a PC colour's low three bits: blue and red swap.
int ansi_colour(int pc_colour) {
  return ((pc_colour & 1) << 2) | (pc_colour & 2) | ((pc_colour & 4) >> 2);
}

constexpr std::string_view SGR_RESET = "\x1b[0m";

void append_number(int number, std::string& out) {
  char digits[12];
  int length = 0;
  do {
    digits[length++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (length > 0) out += digits[--length];
}

}  // namespace

std::string sgr(std::uint8_t attr) {
  const int foreground = ansi_colour(attr & 7) + ((attr & 0x08) != 0 ? 90 : 30);
  const int background = ansi_colour((attr >> 4) & 7) + ((attr & 0x80) != 0 ? 100 : 40);
  return "\x1b[0;" + std::to_string(foreground) + ';' + std::to_string(background) + 'm';
}

void AnsiFrames::render(const Frame& frame, std::string& out) {
  if (frame.scrolled > 0) scroll(frame, out);
  for (const Span& span : frame.changed) {
    if (span.erased) {
      erase_span(span, out);
    } else {
      draw_span(*frame.cells, span, out);
    }
  }
  move_to(frame.cursor, out);
}

void AnsiFrames::forget() {
  cursor_.reset();
  attr_.reset();
}

// The user's rows leave first. While the window is the whole terminal they
// leave by line feeds on its bottom row with no scrolling region, so they
// reach the terminal's scroll-back as any program's output does; otherwise
// (a resized terminal) by delete line in a region of the window's rows.
// The program's own rows never leave by a scroll of the terminal when the
// frame repaints them instead (a terminal may keep whatever a scroll or a
// delete line removes: GNU screen does); otherwise (the Windows-like
// whole-window scroll) by delete line in the region too. The rows that
// come in are drawn by the frame: not every terminal fills them with the
// current background. Past the window's right edge in a resized terminal
// nothing draws them: the colours are reset first, so they are blank in
// the terminal's own colours.
void AnsiFrames::scroll(const Frame& frame, std::string& out) {
  const int bottom = std::min(window_.height, frame.visible.height);
  const int users = frame.user_rows_scrolled;
  const int rows = frame.repainted ? users : frame.scrolled;
  if (rows == 0) return;
  use_default_colours(out);
  if (users > 0 && frame.into_history) {
    move_to({1, window_.height}, out);
    out.append(static_cast<std::size_t>(users), '\n');
    if (rows > users) delete_lines(bottom, rows - users, out);
  } else {
    delete_lines(bottom, rows, out);
  }
}

// Setting and resetting a region both put the cursor home.
void AnsiFrames::delete_lines(int bottom, int rows, std::string& out) {
  out += "\x1b[1;";
  append_number(bottom, out);
  out += "r\x1b[";
  append_number(rows, out);
  out += "M\x1b[r";
  cursor_ = Position{1, 1};
}

// A wide glyph's bytes draw both its cells.
void AnsiFrames::draw_span(const Screen& cells, const Span& span, std::string& out) {
  move_to({span.x_from, span.y}, out);
  for (int x = span.x_from; x <= span.x_to; ++x) {
    const Cell& cell = cells.at(x, span.y);
    if (cell.kind == CellKind::WideRight) continue;
    use_attr(cell.attr, out);
    out += cell.glyph();
  }
  // Writing the last column leaves the terminal waiting to wrap: where its
  // cursor stands is then not known.
  if (span.x_to < window_.width) {
    cursor_ = Position{span.x_to + 1, span.y};
  } else {
    cursor_.reset();
  }
}

// ECH blanks in the current colours: the terminal's own after a reset.
void AnsiFrames::erase_span(const Span& span, std::string& out) {
  move_to({span.x_from, span.y}, out);
  use_default_colours(out);
  out += "\x1b[";
  append_number(span.x_to - span.x_from + 1, out);
  out += 'X';
}

void AnsiFrames::move_to(Position to, std::string& out) {
  if (cursor_ == to) return;
  out += "\x1b[";
  append_number(to.y, out);
  out += ';';
  append_number(to.x, out);
  out += 'H';
  cursor_ = to;
}

void AnsiFrames::use_attr(std::uint8_t attr, std::string& out) {
  if (attr_ == attr) return;
  out += sgr(attr);
  attr_ = attr;
}

void AnsiFrames::use_default_colours(std::string& out) {
  if (attr_ == DEFAULT_COLOURS) return;
  out += SGR_RESET;
  attr_ = DEFAULT_COLOURS;
}

}  // namespace console
