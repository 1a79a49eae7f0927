// A frame: what a terminal showing the last frame needs to show the window
// model now. Rows scrolled first, then the cells that changed, then the
// cursor. Back ends draw frames; they never see single statements.
#pragma once

#include <vector>

#include "console/screen.h"

namespace console {

// Cells x_from to x_to of row y: whole glyphs, every cell known. An erased
// span's cells are ones the program never wrote, which the terminal shows
// the program's text in (the rows moved under it): they are blanked in the
// terminal's own colours, as its rows were when the program started.
struct Span {
  int y;
  int x_from;
  int x_to;
  bool erased = false;
};

// How a back end scrolls the window.
struct Scrolling {
  // The user's rows leave by the terminal's own scroll, into its
  // scroll-back: the window is the whole terminal.
  bool user_rows_to_history = false;
  // The program's own rows never leave by a scroll of the terminal (GNU
  // screen keeps every row a scroll or a delete line removes, libvterm those
  // leaving the top of a region): the terminal's rows stay, and the frame
  // redraws what changed under them.
  bool own_rows_repainted = false;
};

// What a frame is made for.
struct FrameRules {
  // The terminal's size now: nothing outside it is drawn.
  Window visible;
  Scrolling scrolling;
  // Unchanged cells between two changes on a row join them when there are
  // at most this many: rewriting a few cells costs less than moving the
  // cursor past them.
  int bridge = 6;
};

struct Frame {
  // The model the spans' cells are read from.
  const Screen* cells = nullptr;
  Window visible;
  // Rows the window scrolled up since the last frame, at most its height;
  // the first `user_rows_scrolled` of them held the user's own lines.
  int scrolled = 0;
  int user_rows_scrolled = 0;
  // Those go to the terminal's scroll-back.
  bool into_history = false;
  // The rest, the program's own rows, did not scroll on the terminal: the
  // spans redraw the window under them.
  bool repainted = false;
  // Row by row, left to right, inside `visible`.
  std::vector<Span> changed;
  // The model's cursor, kept inside `visible`.
  Position cursor;
};

// The frame that brings a terminal showing `shown` to `model`, with its
// cursor at `cursor`; `shown` becomes what the terminal shows then: the
// model inside `visible`. Cells the model does not know are never part of
// a frame.
Frame make_frame(Screen& shown, const Screen& model, int scrolled, Position cursor,
                 const FrameRules& rules);

}  // namespace console
