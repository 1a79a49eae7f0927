// Frames as the bytes of a terminal that understands ANSI (ECMA-48)
// control sequences: cursor position (CUP), colours (SGR), and for a scroll
// either line feeds on the bottom row or delete line (DL) inside a
// scrolling region. What the terminal's cursor and colours are is tracked
// from frame to frame, so no CUP or SGR is sent that would change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "console/frame.h"

namespace console {

// SGR for a PC attribute: foreground 30-37 (90-97 when bright), background
// 40-47 (100-107 with bit 7). The PC numbers blue as 1 and red as 4, ANSI
// the other way round.
std::string sgr(std::uint8_t attr);

class AnsiFrames {
 public:
  // How the window may scroll. The window is the whole terminal: line
  // feeds on its bottom row, so the top rows go to the terminal's
  // scroll-back as any program's output does; used while the rows going out
  // hold the user's own lines. Otherwise (the program's own rows going out,
  // or the terminal was resized): delete line inside a scrolling region of
  // the window's rows, which leaves the rows below the window alone and
  // gives nothing to the scroll-back.
  enum class Scroll { IntoHistory, InsideRegion };

  explicit AnsiFrames(Window window) : window_(window) {}

  // Appends the bytes of the frame to out.
  void render(const Frame& frame, Scroll scroll, std::string& out);
  // After something else wrote to the terminal or reset it (a stop and
  // continue), its cursor and colours are no longer known.
  void forget();

 private:
  void scroll(int rows, Scroll how, std::string& out);
  void draw_span(const Screen& cells, const Span& span, std::string& out);
  void move_to(Position to, std::string& out);
  void use_attr(std::uint8_t attr, std::string& out);

  Window window_;
  std::optional<Position> cursor_;
  std::optional<std::uint8_t> attr_;
};

}  // namespace console
