// The placing rules, checked cell by cell on the window model.
#include "console/placer.h"

#include <gtest/gtest.h>

#include <string>

#include "operations.h"
#include "placing_cases.h"

namespace console {
namespace {

// The background sits in bits 4-6 and the colour in the low bits. Every placer here starts with
// this attribute.
constexpr std::uint8_t GREY_ON_BLACK = 0x07;

std::string untouched(int cells) {
  return std::string(static_cast<std::size_t>(cells), '.');
}
// The model's cells as a test reads them: a cell never written shows as
// ".", its attribute as 0.
class Grid {
 public:
  explicit Grid(const Placer& placer) : placer_(placer) {}
  std::string row(int y) const { return placer_.cells().row(y); }
  std::uint8_t attr(int x, int y) const { return placer_.cells().at(x, y).attr; }

 private:
  const Placer& placer_;
};

// placer is declared before grid, so it is built first; grid keeps a reference to it.
struct Screen {
  explicit Screen(Window window, Position cursor = {1, 1}, GlyphMode mode = GlyphMode::Utf8)
      : placer(window, cursor, GREY_ON_BLACK, mode), grid(placer) {}
  Placer placer;
  Grid grid;
};

void expect_cursor(const Screen& screen, int x, int y) {
  EXPECT_EQ(screen.placer.where().x, x);
  EXPECT_EQ(screen.placer.where().y, y);
}

// The rows of each case hold what it says, every cell the program wrote or
// blanked in light grey on black; the cursor and the scrolls are its.
TEST(Placer, TheSharedPlacingCases) {
  for (const console_test::PlacingCase& c : console_test::placing_cases()) {
    // Each case gets a fresh placer, and the trace names the case that failed.
    SCOPED_TRACE(c.name);
    Placer placer(c.window, c.start, GREY_ON_BLACK, GlyphMode::Utf8);
    console_test::OnAModel model(placer);
    for (const std::string& operation : c.operations) {
      // ASSERT stops the case at an unknown operation rather than checking rows it never produced.
      ASSERT_TRUE(console_test::perform(operation, model)) << operation;
    }
    for (const console_test::ExpectedRow& row : c.rows) {
      EXPECT_EQ(placer.cells().row(row.y), console_test::shown_as_model_row(row, c.window.width))
          << "row " << row.y;
      for (int x = 1; x <= c.window.width; ++x) {
        const Cell cell = placer.cells().at(x, row.y);
        // Cells never written read with attribute 0, so only known cells must carry the grey on
        // black.
        if (cell.known()) {
          EXPECT_EQ(cell.attr, GREY_ON_BLACK) << x << "," << row.y;
        }
      }
    }
    EXPECT_EQ(placer.where(), c.cursor);
    // Only cases with a "scrolls" line check the scroll count.
    if (c.scrolls) {
      EXPECT_EQ(placer.take_scrolls(), *c.scrolls);
    }
  }
}

TEST(Placer, EveryWrittenCellTakesTheCurrentAttribute) {
  Screen screen({80, 25});
  screen.placer.text_background(1);
  screen.placer.text_colour(14);
  screen.placer.statement({"hi"}, false);
  screen.placer.text_colour(7);
  screen.placer.text_background(0);
  screen.placer.statement({"!"}, false);
  // Background 1 gives 0x10 and colour 14 gives 0x0E, together 0x1E for both letters of "hi".
  EXPECT_EQ(screen.grid.attr(1, 1), 0x1E);
  EXPECT_EQ(screen.grid.attr(2, 1), 0x1E);
  EXPECT_EQ(screen.grid.attr(3, 1), GREY_ON_BLACK);
  // Column 4 was never written, so it keeps attribute 0.
  EXPECT_EQ(screen.grid.attr(4, 1), 0) << "untouched";
}

TEST(Placer, WideGlyphTakesTwoCellsAndMovesToTheNextRowWhenOneCellIsLeft) {
  struct Case {
    std::string text;
    std::string row1, row2;
    Position cursor;
  };
  // In the first case, eight narrow glyphs take columns 1-8 and the wide one exactly fills 9-10,
  // so the cursor wraps to row 2. In the second, the emoji takes columns 1-2 and "x" column 3,
  // leaving the cursor at 4.
  const Case cases[] = {
      {"12345678\xe4\xb8\xad", "12345678\xe4\xb8\xad", "..........", {1, 2}},
      {"\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80x.......", "..........", {4, 1}},
  };
  for (const Case& c : cases) {
    Screen screen({10, 5});
    screen.placer.statement({c.text}, false);
    EXPECT_EQ(screen.grid.row(1), c.row1);
    EXPECT_EQ(screen.grid.row(2), c.row2);
    expect_cursor(screen, c.cursor.x, c.cursor.y);
  }
}

TEST(Placer, WideGlyphInAOneColumnWindowIsAStandIn) {
  Screen screen({1, 3});
  // A wide glyph cannot fit in one column, so "?" is placed instead and the cursor wraps to row 2.
  screen.placer.statement({"\xe4\xb8\xad"}, false);
  EXPECT_EQ(screen.grid.row(1), "?");
  expect_cursor(screen, 1, 2);
}

TEST(Placer, NumbersArePlainDecimal) {
  Screen screen({80, 25});
  // -2147483647 - 1 writes the smallest int32 without an out-of-range literal. The text is 24
  // characters, leaving 56 untouched cells of 80.
  screen.placer.statement({0, " ", -2147483647 - 1, " ", 2147483647}, false);
  EXPECT_EQ(screen.grid.row(1), "0 -2147483648 2147483647" + untouched(56));
}

TEST(Colours, BackgroundAndColourSetTheirOwnBits) {
  struct Case {
    std::uint8_t attr;
    int background, colour;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {0x00, 0, 7, 0x07},    {0xFF, 0, 7, 0x07},
      {0x4E, 0, 7, 0x07},    {0x07, 0xFF, 7, 0x77},  // background: low three bits only
      {0x07, 1, 0x8F, 0x9F},                         // colour: bits 0-3 and bit 7
      {0x80, 2, 4, 0x24},                            // colour clears a bright background
      {0x13, 9, 0x10, 0x10},                         // 9 is 1; the colour's bits 4-6 are ignored
  };
  for (const Case& c : cases) {
    // The background is applied first and the colour second. For 0x80, background 2 keeps bit 7,
    // then colour 4 clears it, giving 0x24.
    EXPECT_EQ(with_colour(with_background(c.attr, c.background), c.colour), c.expected)
        << int(c.attr) << " " << c.background << " " << c.colour;
  }
}

}  // namespace
}  // namespace console
