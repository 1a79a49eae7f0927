// Frames: the difference between two states of the window.
#include "console/frame.h"

#include <algorithm>
#include <optional>

namespace console {

namespace {

// A stretch of a row over which the model's cell and the shown cell each
// stay the same: one stored cell, or a part of the row past its stored
// cells (its blank end, or unknown).
struct Run {
  int x_to;
  Cell model;
  Cell shown;
};

Run run_at(const Screen& shown, const Screen& model, int x, int y, int last) {
  const Run run{x, model.at(x, y), shown.at(x, y)};
  if (x <= std::max(shown.stored(y), model.stored(y))) return run;
  int to = last;
  for (const int blank_from : {model.blank_from(y), shown.blank_from(y)}) {
    if (blank_from > x) to = std::min(to, blank_from - 1);
  }
  return {to, run.model, run.shown};
}

// The changes of row y up to column `last`, each grown to whole glyphs. An
// unknown cell always ends a span, so the cells a bridge rewrites are known;
// so does a wide glyph cut by `last`, which the terminal cannot show there.
// With `erase`, cells the model does not know where the terminal shows
// known ones make erased spans; so does always a glyph cut by `last` where
// the terminal still shows what the program wrote there before.
void add_row_changes(const Screen& shown, const Screen& model, int y, int last, int bridge,
                     bool erase, std::vector<Span>& spans) {
  std::optional<Span> open;
  const auto close = [&] {
    if (open) spans.push_back(*open);
    open.reset();
  };
  for (int x = 1; x <= last;) {
    const Run run = run_at(shown, model, x, y, last);
    const bool cut = run.model.kind == CellKind::WideLeft && x == last;
    if (!run.model.known() || cut) {
      if (!(erase || cut) || !run.shown.known()) {
        close();
      } else if (open && open->erased && open->x_to + 1 == x) {
        open->x_to = run.x_to;
      } else {
        close();
        open = Span{y, x, run.x_to, true};
      }
      x = run.x_to + 1;
      continue;
    }
    if (open && open->erased) close();
    if (run.model == run.shown) {
      x = run.x_to + 1;
      continue;
    }
    const int from = run.model.kind == CellKind::WideRight ? x - 1 : x;
    const int to = run.model.kind == CellKind::WideLeft ? x + 1 : run.x_to;
    if (open && from - open->x_to - 1 <= bridge) {
      open->x_to = to;
    } else {
      close();
      open = Span{y, from, to};
    }
    x = to + 1;
  }
  close();
}

}  // namespace

Frame make_frame(Screen& shown, const Screen& model, int scrolled, Position cursor,
                 const FrameRules& rules) {
  const Window window = model.window();
  const Window area{std::min(window.width, rules.visible.width),
                    std::min(window.height, rules.visible.height)};
  Frame frame;
  frame.cells = &model;
  frame.visible = rules.visible;
  frame.scrolled = std::min(scrolled, window.height);
  frame.user_rows_scrolled = std::min(frame.scrolled, shown.user_rows());
  frame.into_history = rules.scrolling.user_rows_to_history;
  frame.repainted = frame.scrolled > frame.user_rows_scrolled && rules.scrolling.own_rows_repainted;
  frame.cursor = {std::min(cursor.x, area.width), std::min(cursor.y, area.height)};
  shown.scroll_up(frame.repainted ? frame.user_rows_scrolled : frame.scrolled, std::nullopt);
  for (int y = 1; y <= area.height; ++y) {
    add_row_changes(shown, model, y, area.width, rules.bridge, frame.repainted, frame.changed);
    shown.copy_row(model, y);
  }
  shown.clip(area);
  return frame;
}

}  // namespace console
