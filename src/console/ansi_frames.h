// Frames as the bytes of a terminal that understands ANSI (ECMA-48)
// control sequences: cursor position (CUP), colours (SGR), erase character
// (ECH), and for a scroll either line feeds on the bottom row or delete
// line (DL) inside a scrolling region. What the terminal's cursor and
// colours are is tracked from frame to frame, so no CUP or SGR is sent that
// would change nothing.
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
  explicit AnsiFrames(Window window) : window_(window) {}

  // Appends the bytes of the frame to out.
  void render(const Frame& frame, std::string& out);
  // After something else wrote to the terminal or reset it (a stop and
  // continue), its cursor and colours are no longer known.
  void forget();

 private:
  void scroll(const Frame& frame, std::string& out);
  void delete_lines(int bottom, int rows, std::string& out);
  void draw_span(const Screen& cells, const Span& span, std::string& out);
  void erase_span(const Span& span, std::string& out);
  void move_to(Position to, std::string& out);
  void use_attr(std::uint8_t attr, std::string& out);
  void use_default_colours(std::string& out);

  // The terminal's colours: a PC attribute, or its own after a reset.
  static constexpr int DEFAULT_COLOURS = -1;

  Window window_;
  std::optional<Position> cursor_;
  std::optional<int> attr_;
};

}  // namespace console
