// Frames: the difference between two states of the window.
#include "console/frame.h"

#include <algorithm>
#include <optional>

namespace console {

namespace {

bool changed_cell(const Screen& shown, const Screen& model, int x, int y) {
  return model.at(x, y).known() && !(model.at(x, y) == shown.at(x, y));
}

// The changes of one row, each grown to whole glyphs. An unknown cell
// always ends a span, so the cells a bridge rewrites are known.
void add_row_changes(const Screen& shown, const Screen& model, int y, int bridge,
                     std::vector<Span>& spans) {
  const int width = model.window().width;
  std::optional<Span> open;
  for (int x = 1; x <= width; ++x) {
    if (!model.at(x, y).known()) {
      if (open) spans.push_back(*open);
      open.reset();
      continue;
    }
    if (!changed_cell(shown, model, x, y)) continue;
    int from = x;
    if (model.at(x, y).kind == CellKind::WideRight) --from;
    int to = model.at(x, y).kind == CellKind::WideLeft ? x + 1 : x;
    if (open && from - open->x_to - 1 <= bridge) {
      open->x_to = to;
    } else {
      if (open) spans.push_back(*open);
      open = Span{y, from, to};
    }
    x = to;
  }
  if (open) spans.push_back(*open);
}

}  // namespace

Frame make_frame(Screen& shown, const Screen& model, int scrolled, Position cursor, int bridge) {
  Frame frame;
  frame.cells = &model;
  frame.scrolled = std::min(scrolled, model.window().height);
  frame.cursor = cursor;
  frame.users_lines_scrolled = shown.rows_from_start() > model.rows_from_start();
  shown.scroll_up(frame.scrolled, Cell{});
  for (int y = 1; y <= model.window().height; ++y) {
    add_row_changes(shown, model, y, bridge, frame.changed);
  }
  shown = model;
  return frame;
}

}  // namespace console
