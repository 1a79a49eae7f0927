// The placing rules, the same on every platform.
#include "console/placer.h"

namespace console {

Placer::Placer(Window window, Position cursor, std::uint8_t attr, GlyphMode mode)
    : cells_(window, user_rows_at(cursor)), cursor_(cursor), attr_(attr), mode_(mode) {}

int Placer::take_scrolls() {
  const int scrolls = scrolls_;
  scrolls_ = 0;
  return scrolls;
}

void Placer::gotoxy(int x, int y) {
  if (x < 1 || x > window().width || y < 1 || y > window().height) return;
  cursor_ = {x, y};
}

void Placer::clreol() {
  cells_.blank(cursor_.x, window().width, cursor_.y, attr_);
}

void Placer::statement(std::initializer_list<Item> items, bool line_end) {
  for (const Item& item : items) place_text(item.text());
  // The line end: CR to the left column, LF one row down.
  if (line_end) {
    cursor_.x = 1;
    line_feed();
  }
}

void Placer::place_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t plain = place_plain_run(text);
    text.remove_prefix(plain);
    if (plain > 0 || text.empty()) continue;
    const Glyph glyph = first_glyph(text, mode_);
    place_glyph(glyph);
    text.remove_prefix(glyph.consumed);
  }
}

std::size_t Placer::place_plain_run(std::string_view text) {
  const std::size_t plain =
      cells_.put_plain(cursor_.x, cursor_.y, text, mode_ == GlyphMode::CodePage, attr_);
  if (plain > 0) advance(static_cast<int>(plain));
  return plain;
}

// A wide glyph that finds one cell left on the row leaves that cell blank
// and goes to the next row; one wider than the whole window is a stand-in.
void Placer::place_glyph(const Glyph& glyph) {
  if (glyph.cells > window().width) {
    place_glyph(Glyph{STAND_IN, 1, glyph.consumed});
    return;
  }
  if (cursor_.x + glyph.cells - 1 > window().width) place_glyph(Glyph{" ", 1, 0});
  cells_.put(cursor_.x, cursor_.y, glyph.text, glyph.cells, attr_);
  advance(glyph.cells);
}

// Past the right edge the cursor goes at once to the next row's left column,
// so a line exactly as wide as the window followed by a line end leaves the
// row below untouched.
void Placer::advance(int cells) {
  cursor_.x += cells;
  if (cursor_.x > window().width) {
    cursor_.x = 1;
    line_feed();
  }
}

// Past the bottom row the window scrolls: the top row's contents are lost,
// the bottom row becomes spaces in TEXTATTR.
void Placer::line_feed() {
  if (cursor_.y < window().height) {
    ++cursor_.y;
    return;
  }
  cells_.scroll_up(1, attr_);
  ++scrolls_;
}

}  // namespace console
