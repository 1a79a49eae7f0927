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

// A frame for the whole window, scrolled as on Windows.
FrameRules rules(const Placer& model, int bridge) {
  return FrameRules{model.window(), Scrolling{}, bridge};
}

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
    Screen cells({5, 1}, 0);
    cells.put(2, 1, "a", 1, 7);
    cells.put(3, 1, WIDE, 2, 0x1E);
    cells.put(c.x, 1, "x", 1, 7);
    EXPECT_EQ(cells.row(1), c.row);
    EXPECT_EQ(cells.at(c.other_half, 1), space(0x1E)) << "in the wide glyph's attribute";
  }
}

TEST(Screen, AWideGlyphOverAnotherShiftedByOneSplitsBoth) {
  Screen cells({6, 1}, 0);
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
  Screen cells({6, 2}, 0);
  cells.blank(2, 6, 1, 0x07);
  EXPECT_EQ(cells.put_plain(4, 1, "ab\n", false, 0x1E), 2u);
  cells.blank(6, 6, 1, 0x4F);
  EXPECT_EQ(cells.row(1), ".  ab ");
  const std::uint8_t attrs[] = {0, 0x07, 0x07, 0x1E, 0x1E, 0x4F};
  for (int x = 1; x <= 6; ++x) EXPECT_EQ(cells.at(x, 1).attr, attrs[x - 1]) << x;
  cells.scroll_up(1, 0x70);
  EXPECT_EQ(cells.row(1), "......");
  EXPECT_EQ(cells.row(2), "      ");
  cells.put(3, 2, "z", 1, 0x07);
  EXPECT_EQ(cells.row(2), "  z   ");
  EXPECT_EQ(cells.at(1, 2), space(0x70));
  EXPECT_EQ(cells.at(6, 2), space(0x70));
}

TEST(Frame, HoldsWholeGlyphsOfKnownCellsThatChanged) {
  Placer model({10, 3}, {1, 1}, 7, GlyphMode::Utf8);
  Screen shown({10, 3}, 0);
  model.statement({"ab"}, false);
  model.gotoxy(6, 1);
  model.statement({WIDE}, false);
  Frame frame =
      make_frame(shown, model.cells(), model.take_scrolls(), model.where(), rules(model, 0));
  EXPECT_EQ(changes(frame), (std::vector<Change>{{1, 1, 2}, {1, 6, 7}}));
  // The right half of the wide glyph overwritten: both halves are redrawn.
  model.gotoxy(7, 1);
  model.statement({"z"}, false);
  frame = make_frame(shown, model.cells(), model.take_scrolls(), model.where(), rules(model, 0));
  EXPECT_EQ(changes(frame), (std::vector<Change>{{1, 6, 7}}));
  EXPECT_EQ(shown, model.cells());
}

TEST(Frame, JoinsChangesAcrossAFewKnownCellsButNeverAcrossUnknownOnes) {
  Placer model({20, 1}, {1, 1}, 7, GlyphMode::Utf8);
  Screen shown({20, 1}, 0);
  model.statement({"abcdefgh"}, false);
  model.gotoxy(12, 1);
  model.statement({"xyz"}, false);
  make_frame(shown, model.cells(), model.take_scrolls(), model.where(), rules(model, 3));
  for (const int x : {1, 5, 12}) {
    model.gotoxy(x, 1);
    model.statement({"-"}, false);
  }
  const Frame frame =
      make_frame(shown, model.cells(), model.take_scrolls(), model.where(), rules(model, 3));
  EXPECT_EQ(changes(frame), (std::vector<Change>{{1, 1, 5}, {1, 12, 12}}));
}

TEST(Frame, RowsScrolledAreCountedAndTheRowsThatCameInRedrawn) {
  Placer model({4, 3}, {1, 3}, 7, GlyphMode::Utf8);
  Screen shown({4, 3}, 2);
  model.statement({"a"}, true);
  model.statement({"b"}, true);
  const Frame frame =
      make_frame(shown, model.cells(), model.take_scrolls(), model.where(), rules(model, 0));
  EXPECT_EQ(frame.scrolled, 2);
  // Row 1 holds what was row 3 before the scrolls: "a" and cells never written.
  EXPECT_EQ(changes(frame), (std::vector<Change>{{1, 1, 1}, {2, 1, 4}, {3, 1, 4}}));
  EXPECT_EQ(frame.cursor, (Position{1, 3}));
  EXPECT_EQ(frame.user_rows_scrolled, 2) << "the two rows above the cursor at start-up";
  EXPECT_FALSE(frame.repainted);
}

// Where the program's rows are repainted, the terminal's rows stay where
// they are: the frame redraws every cell that changed under them, and
// erases those the program never wrote where the terminal shows its text.
TEST(Frame, TheProgramsRowsRepaintedRedrawWhatMovedUnderTheTerminalsRows) {
  Placer model({4, 3}, {1, 1}, 7, GlyphMode::Utf8);
  Screen shown({4, 3}, 0);
  model.statement({"ab"}, true);
  model.statement({"c"}, true);
  model.gotoxy(2, 3);
  model.statement({"d"}, false);
  make_frame(shown, model.cells(), 0, model.where(), rules(model, 0));
  model.gotoxy(1, 3);
  model.statement({}, true);
  const Frame frame = make_frame(shown, model.cells(), model.take_scrolls(), model.where(),
                                 FrameRules{model.window(), Scrolling{true, true}, 0});
  EXPECT_EQ(frame.scrolled, 1);
  EXPECT_EQ(frame.user_rows_scrolled, 0);
  EXPECT_TRUE(frame.repainted);
  // Row 1 shows "ab", to hold "c"; row 2 "c", to hold ".d"; row 3 ".d", to
  // be blank.
  EXPECT_EQ(changes(frame),
            (std::vector<Change>{{1, 1, 1}, {1, 2, 2}, {2, 1, 1}, {2, 2, 2}, {3, 1, 4}}));
  EXPECT_EQ((std::vector<bool>{frame.changed[0].erased, frame.changed[1].erased,
                               frame.changed[2].erased, frame.changed[3].erased}),
            (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(shown, model.cells());
}

// A terminal smaller than the window shows the cells inside it: nothing
// outside is drawn, and what the terminal shows is known as unknown there,
// so a scroll that brings it inside draws it.
TEST(Frame, NothingOutsideTheTerminalIsDrawnAndItComesInWhenScrolledIn) {
  Placer model({10, 4}, {1, 1}, 7, GlyphMode::Utf8);
  Screen shown({10, 4}, 0);
  model.gotoxy(1, 3);
  model.statement({"abcdef\xe4\xb8\xadgh"}, false);
  const FrameRules small{{7, 3}, Scrolling{}, 0};
  Frame frame = make_frame(shown, model.cells(), 0, model.where(), small);
  EXPECT_EQ(changes(frame), (std::vector<Change>{{3, 1, 6}})) << "the wide glyph is cut";
  EXPECT_EQ(frame.cursor, (Position{1, 3})) << "row 4, kept inside";
  EXPECT_EQ(shown.row(3), "abcdef....");
  model.statement({"low"}, false);
  frame = make_frame(shown, model.cells(), 0, model.where(), small);
  EXPECT_TRUE(frame.changed.empty());
  model.statement({}, true);
  frame = make_frame(shown, model.cells(), model.take_scrolls(), model.where(), small);
  EXPECT_EQ(changes(frame), (std::vector<Change>{{3, 1, 3}})) << "low has come in";
}

// The model's memory follows the cells written: a window as large as the
// system allows is made, written, blanked to its far edge, scrolled and
// framed without touching its area.
TEST(Screen, AWindowOfAnySizeCostsTheCellsWrittenOnly) {
  const Window huge{65535, 65535};
  Placer model(huge, {1, 30000}, 7, GlyphMode::Utf8);
  Screen shown(huge, model.cells().user_rows());
  model.gotoxy(1, 21);
  model.statement({"Col Dir - 1"}, true);
  model.gotoxy(1, 22);
  model.statement({"Scanning--->/tmp"}, false);
  model.clreol();
  model.gotoxy(1, 65535);
  model.statement({"last"}, true);
  EXPECT_EQ(model.take_scrolls(), 1);
  EXPECT_EQ(model.cells().stored(21), 16) << "Scanning---> moved up one row";
  EXPECT_EQ(model.cells().blank_from(21), 17);
  EXPECT_EQ(model.cells().at(65535, 21), space(7));
  const Frame frame =
      make_frame(shown, model.cells(), 0, model.where(), FrameRules{huge, Scrolling{}, 6});
  ASSERT_EQ(frame.changed.size(), 4u);
  EXPECT_EQ(changes(frame).back(), (Change{65535, 1, 65535})) << "the row scrolled in";
}

}  // namespace
}  // namespace console
