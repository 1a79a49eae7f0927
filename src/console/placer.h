// The window model shared by every platform: the placing rules (glyphs into
// cells, wrap at the right edge, the line end's CR and LF, scroll past the
// bottom row, GOTOXY, CLREOL) applied to the window's cells, its cursor and
// TEXTATTR. What the terminal shows is a later frame's business.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "console/console.h"
#include "console/glyphs.h"
#include "console/screen.h"

namespace console {

// TEXTBACKGROUND: bits 4-6 from the low three bits of background.
constexpr std::uint8_t with_background(std::uint8_t attr, int background) {
  return static_cast<std::uint8_t>((attr & 0x8F) | ((background & 0x07) << 4));
}
// TEXTCOLOR: bits 0-3 and bit 7 from the same bits of colour.
constexpr std::uint8_t with_colour(std::uint8_t attr, int colour) {
  return static_cast<std::uint8_t>((attr & 0x70) | (colour & 0x8F));
}

class Placer {
 public:
  Placer(Window window, Position cursor, std::uint8_t attr, GlyphMode mode);

  Window window() const { return cells_.window(); }
  Position where() const { return cursor_; }
  std::uint8_t attr() const { return attr_; }
  GlyphMode mode() const { return mode_; }
  // The cells as the statements so far have left them.
  const Screen& cells() const { return cells_; }
  // Rows scrolled since the last call.
  int take_scrolls();

  void text_background(int background) { attr_ = with_background(attr_, background); }
  void text_colour(int colour) { attr_ = with_colour(attr_, colour); }

  // Does nothing when x or y lies outside the window.
  void gotoxy(int x, int y);
  // Blanks from the cursor to the right edge; the cursor stays.
  void clreol();
  // A write statement (line_end false) or a write-line statement (true):
  // the items' bytes become glyphs, a write-line adds the moves CR and LF.
  void statement(std::initializer_list<Item> items, bool line_end);

  // The text of a statement's items. Every byte becomes a glyph: a control
  // byte is shown as a stand-in, never obeyed, so the only moves are those
  // of a write-line statement's line end.
  void place_text(std::string_view text);

 private:
  void place_glyph(const Glyph& glyph);
  // Bytes that are one-cell glyphs of their own, as many as fit the row.
  std::size_t place_plain_run(std::string_view text);
  void advance(int cells);
  void line_feed();

  Screen cells_;
  Position cursor_;
  std::uint8_t attr_;
  GlyphMode mode_;
  int scrolls_ = 0;
};

}  // namespace console
