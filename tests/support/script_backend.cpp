// The back end in memory.
#include "script_backend.h"

#include <utility>

namespace console {

// Scrolling comes before any span is copied, so each span's row is taken as a row after the
// scroll. A repainted frame scrolls by user_rows_scrolled instead of scrolled. Erased spans go to
// forget_cells and nothing is put there.
void take_frame(Screen& terminal, const Frame& frame) {
  terminal.scroll_up(frame.repainted ? frame.user_rows_scrolled : frame.scrolled, std::nullopt);
  for (const Span& span : frame.changed) {
    if (span.erased) {
      terminal.forget_cells(span.x_from, span.x_to, span.y);
      continue;
    }
    for (int x = span.x_from; x <= span.x_to; ++x) {
      const Cell& cell = frame.cells->at(x, span.y);
      // The right half of a wide glyph is skipped because its left half is put with width 2 and
      // covers both columns.
      if (cell.kind == CellKind::WideRight) continue;
      terminal.put(x, span.y, cell.glyph(), cell.kind == CellKind::WideLeft ? 2 : 1, cell.attr);
    }
  }
}

ScriptBackend::ScriptBackend(Found found)
    : found_(found),
      keyboard_(found.keyboard),
      terminal_(found.window, user_rows_at(found.cursor)),
      cursor_(found.cursor) {}

void ScriptBackend::type(std::vector<Key> keys) {
  typed_.insert(typed_.end(), keys.begin(), keys.end());
}

void ScriptBackend::keys_at_check(int check, std::vector<Key> keys) {
  at_check_[check] = std::move(keys);
}

void ScriptBackend::keys_on_wait(std::vector<Key> keys) {
  on_wait_.push_back(std::move(keys));
}

void ScriptBackend::draw(const Frame& frame, bool whole) {
  take_frame(terminal_, frame);
  cursor_ = frame.cursor;
  last_changes_ = frame.changed;
  ++frames_;
  if (whole) ++whole_frames_;
}

void ScriptBackend::take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t) {
  asks_.push_back(ask);
  if (ask != KeyAsk::Wait) {
    // Only asks other than Wait are key checks, counted from 1 by the pre-increment. Keys falling
    // due after a hang-up are still queued in typed_, but the return below never hands them over.
    const auto due = at_check_.find(++key_checks_);
    if (due != at_check_.end()) type(due->second);
  }
  if (!keyboard_) return;
  keys.insert(keys.end(), typed_.begin(), typed_.end());
  typed_.clear();
}

void ScriptBackend::wait_for_input(std::optional<std::int64_t>) {
  ++waits_;
  // Each wait hands over the oldest queued batch. With none left the keyboard hangs up, so
  // keyboard() reports false from then on.
  if (on_wait_.empty()) {
    hang_up();
    return;
  }
  type(on_wait_.front());
  on_wait_.erase(on_wait_.begin());
}

}  // namespace console
