// The window's cells and the frames made from them.
#include "console/screen.h"

#include <gtest/gtest.h>

#include <vector>

#include "console/frame.h"
#include "console/placer.h"

namespace console {
namespace {

constexpr std::string_view WIDE = "\xe4\xb8\xad";  // one glyph, two cells

struct Change {
  int y, x_from, x_to;
  bool operator==(const Change&) const = default;
};

std::vector<Change> changes(const Frame& frame) {
  std::vector<Change> all;
  for (const Span& span : frame.changed) all.push_back({span.y, span.x_from, span.x_to});
  return all;
}

TEST(Screen, OverwritingHalfAWideGlyphLeavesItsOtherHalfASpace) {
  struct Case {
    int x;  // where "x" goes; the wide glyph stands on columns 3 and 4
    const char* row;
    int other_half;
  };
  for (const Case& c : {Case{3, ".ax .", 4}, Case{4, ".a x.", 3}}) {
    Screen cells({5, 1});
    cells.put(2, 1, "a", 1, 7);
    cells.put(3, 1, WIDE, 2, 0x1E);
    cells.put(c.x, 1, "x", 1, 7);
    EXPECT_EQ(cells.row(1), c.row);
    EXPECT_EQ(cells.at(c.other_half, 1), space(0x1E)) << "in the wide glyph's attribute";
  }
}

TEST(Screen, AWideGlyphOverAnotherShiftedByOneSplitsBoth) {
  Screen cells({6, 1});
  cells.put(1, 1, WIDE, 2, 7);
  cells.put(3, 1, WIDE, 2, 7);
  cells.put(2, 1, WIDE, 2, 9);
  EXPECT_EQ(cells.row(1), " " + std::string(WIDE) + " ..");
  EXPECT_EQ(cells.at(1, 1), space(7));
  EXPECT_EQ(cells.at(4, 1), space(7));
}

// Blanking to the right edge and scrolling a row in store no cell; every
// cell must still read as what the placing rules left in it.
TEST(Screen, CellsBlankedToTheEdgeReadAsSpacesInTheirOwnAttribute) {
  Screen cells({6, 2});
  cells.blank(2, 6, 1, 0x07);
  EXPECT_EQ(cells.put_plain(4, 1, "ab\n", false, 0x1E), 2u);
  cells.blank(6, 6, 1, 0x4F);
  EXPECT_EQ(cells.row(1), ".  ab ");
  const std::uint8_t attrs[] = {0, 0x07, 0x07, 0x1E, 0x1E, 0x4F};
  for (int x = 1; x <= 6; ++x) EXPECT_EQ(cells.at(x, 1).attr, attrs[x - 1]) << x;
  cells.scroll_up(1, space(0x70));
  EXPECT_EQ(cells.row(1), "......");
  EXPECT_EQ(cells.row(2), "      ");
  cells.put(3, 2, "z", 1, 0x07);
  EXPECT_EQ(cells.row(2), "  z   ");
  EXPECT_EQ(cells.at(1, 2), space(0x70));
  EXPECT_EQ(cells.at(6, 2), space(0x70));
}

TEST(Frame, HoldsWholeGlyphsOfKnownCellsThatChanged) {
  Placer model({10, 3}, {1, 1}, 7, GlyphMode::Utf8);
  Screen shown({10, 3});
  model.statement({"ab"}, false);
  model.gotoxy(6, 1);
  model.statement({WIDE}, false);
  Frame frame = make_frame(shown, model.cells(), model.take_scrolls(), model.where(), 0);
  EXPECT_EQ(changes(frame), (std::vector<Change>{{1, 1, 2}, {1, 6, 7}}));
  // The right half of the wide glyph overwritten: both halves are redrawn.
  model.gotoxy(7, 1);
  model.statement({"z"}, false);
  frame = make_frame(shown, model.cells(), model.take_scrolls(), model.where(), 0);
  EXPECT_EQ(changes(frame), (std::vector<Change>{{1, 6, 7}}));
  EXPECT_EQ(shown, model.cells());
}

TEST(Frame, JoinsChangesAcrossAFewKnownCellsButNeverAcrossUnknownOnes) {
  Placer model({20, 1}, {1, 1}, 7, GlyphMode::Utf8);
  Screen shown({20, 1});
  model.statement({"abcdefgh"}, false);
  model.gotoxy(12, 1);
  model.statement({"xyz"}, false);
  make_frame(shown, model.cells(), model.take_scrolls(), model.where(), 3);
  for (const int x : {1, 5, 12}) {
    model.gotoxy(x, 1);
    model.statement({"-"}, false);
  }
  const Frame frame = make_frame(shown, model.cells(), model.take_scrolls(), model.where(), 3);
  EXPECT_EQ(changes(frame), (std::vector<Change>{{1, 1, 5}, {1, 12, 12}}));
}

TEST(Frame, RowsScrolledAreCountedAndTheRowsThatCameInRedrawn) {
  Placer model({4, 3}, {1, 3}, 7, GlyphMode::Utf8);
  Screen shown({4, 3});
  model.statement({"a"}, true);
  model.statement({"b"}, true);
  const Frame frame = make_frame(shown, model.cells(), model.take_scrolls(), model.where(), 0);
  EXPECT_EQ(frame.scrolled, 2);
  // Row 1 holds what was row 3 before the scrolls: "a" and cells never written.
  EXPECT_EQ(changes(frame), (std::vector<Change>{{1, 1, 1}, {2, 1, 4}, {3, 1, 4}}));
  EXPECT_EQ(frame.cursor, (Position{1, 3}));
}

}  // namespace
}  // namespace console
