// A frame: what a terminal showing the last frame needs to show the window
// model now. Rows scrolled first, then the cells that changed, then the
// cursor. Back ends draw frames; they never see single statements.
#pragma once

#include <vector>

#include "console/screen.h"

namespace console {

// Cells x_from to x_to of row y: whole glyphs, every cell known.
struct Span {
  int y;
  int x_from;
  int x_to;
};

struct Frame {
  // The model the spans' cells are read from.
  const Screen* cells = nullptr;
  // Rows the window scrolled up since the last frame, at most its height.
  int scrolled = 0;
  // Some of the rows scrolled out were on the terminal before the program
  // started: they hold the user's own lines.
  bool users_lines_scrolled = false;
  // Row by row, left to right.
  std::vector<Span> changed;
  Position cursor;
};

// The frame that brings a terminal showing `shown` to `model`, with its
// cursor at `cursor`; `shown` becomes the model. Cells the model does not
// know are never part of a frame. Unchanged cells between two changes on a
// row join them when there are at most `bridge` of them: rewriting a few
// cells costs less than moving the cursor past them.
Frame make_frame(Screen& shown, const Screen& model, int scrolled, Position cursor, int bridge);

}  // namespace console
