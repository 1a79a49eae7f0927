// The bytes a terminal receives for frames.
#include "console/ansi_frames.h"

#include <gtest/gtest.h>

#include <string>

#include "console/placer.h"

namespace console {
namespace {

TEST(Sgr, PcColoursInAnsiOrder) {
  struct Case {
    std::uint8_t attr;
    const char* sgr;
  };
  const Case cases[] = {
      {0x07, "\x1b[0;37;40m"},   // light grey on black
      {0x01, "\x1b[0;34;40m"},   // PC blue is ANSI 4
      {0x04, "\x1b[0;31;40m"},   // PC red is ANSI 1
      {0x06, "\x1b[0;33;40m"},   // brown: red and green
      {0x1E, "\x1b[0;93;44m"},   // yellow on blue
      {0x0F, "\x1b[0;97;40m"},   // white
      {0x40, "\x1b[0;30;41m"},   // black on red
      {0xC1, "\x1b[0;34;101m"},  // bit 7: bright background
      {0xF8, "\x1b[0;90;107m"},
  };
  for (const Case& c : cases) EXPECT_EQ(sgr(c.attr), c.sgr) << int(c.attr);
}

// The model, the last frame's cells and the renderer of one terminal, by
// default a whole terminal the size of the window.
struct Terminal {
  explicit Terminal(Window window = {80, 25}, Position cursor = {1, 1})
      : model(window, cursor, 0x07, GlyphMode::Utf8),
        shown(window, model.cells().user_rows()),
        frames(window),
        rules{window, Scrolling{true, true}} {}

  std::string frame() {
    std::string bytes;
    const Frame next = make_frame(shown, model.cells(), model.take_scrolls(), model.where(), rules);
    frames.render(next, bytes);
    return bytes;
  }

  Placer model;
  Screen shown;
  AnsiFrames frames;
  FrameRules rules;
};

TEST(AnsiFrames, SendsOnlyTheChangesAndNoCursorOrColourThatWouldChangeNothing) {
  Terminal t;
  t.model.gotoxy(1, 21);
  t.model.statement({"Col 1"}, true);
  EXPECT_EQ(t.frame(), "\x1b[21;1H\x1b[0;37;40mCol 1\x1b[22;1H");
  t.model.gotoxy(5, 21);
  t.model.statement({"2"}, false);
  EXPECT_EQ(t.frame(), "\x1b[21;5H2");
  t.model.text_colour(14);
  t.model.text_background(1);
  t.model.statement({"!"}, false);
  EXPECT_EQ(t.frame(), "\x1b[0;93;44m!");
  EXPECT_EQ(t.frame(), "") << "nothing changed";
}

TEST(AnsiFrames, AFewUnchangedCellsBetweenTwoChangesAreRewrittenNotJumped) {
  Terminal t;
  t.model.statement({"abcdefghijklmnopqrstuvwxyz"}, false);
  t.frame();
  t.model.gotoxy(1, 1);
  t.model.statement({"A"}, false);
  t.model.gotoxy(5, 1);
  t.model.statement({"E"}, false);
  t.model.gotoxy(20, 1);
  t.model.statement({"T"}, false);
  EXPECT_EQ(t.frame(), "\x1b[1;1HAbcdE\x1b[1;20HT") << "the cursor is where T left it";
}

// A cell in the last column leaves the terminal waiting to wrap, so where
// its cursor stands is not known afterwards.
TEST(AnsiFrames, PositionsAfreshAfterTheRightEdge) {
  Terminal t({10, 5});
  t.model.gotoxy(9, 3);
  t.model.statement({"ab"}, false);
  EXPECT_EQ(t.frame(), "\x1b[3;9H\x1b[0;37;40mab\x1b[4;1H");
}

TEST(AnsiFrames, CellsNeverWrittenAreNeverSent) {
  Terminal t;
  t.model.gotoxy(1, 23);
  t.model.clreol();
  t.model.gotoxy(3, 24);
  t.model.statement({"x"}, false);
  EXPECT_EQ(t.frame(), "\x1b[23;1H\x1b[0;37;40m" + std::string(80, ' ') + "\x1b[24;3Hx");
}

// The user's rows (those above the cursor at start-up) leave by line feeds
// on the bottom row of a whole terminal: they reach its scroll-back. The
// rows that come in are drawn blank. The colours are reset first, so
// whatever no frame draws (past the window's edge in a resized terminal) is
// blank in the terminal's own colours.
TEST(AnsiFrames, TheUsersRowsScrollIntoTheScrollBackWithLineFeedsOnTheBottomRow) {
  Terminal t({10, 3}, {1, 3});
  t.model.statement({"a"}, true);
  t.model.statement({"b"}, true);
  // Row 1 holds "a" and cells never written.
  EXPECT_EQ(t.frame(), "\x1b[0m\x1b[3;1H\n\n\x1b[1;1H\x1b[0;37;40ma\x1b[2;1Hb         \x1b[3;1H" +
                           std::string(10, ' ') + "\x1b[3;1H");
}

// Inside a resized terminal the window's rows scroll alone: delete line in
// a region of its rows, which leaves the rows below the window as they are.
TEST(AnsiFrames, TheUsersRowsScrollInsideARegionOfTheWindowInAResizedTerminal) {
  Terminal t({10, 3}, {1, 3});
  t.rules.scrolling.user_rows_to_history = false;
  t.model.statement({"a"}, true);
  t.model.statement({"b"}, true);
  EXPECT_EQ(t.frame(), "\x1b[0m\x1b[1;3r\x1b[2M\x1b[r\x1b[0;37;40ma\x1b[2;1Hb         \x1b[3;1H" +
                           std::string(10, ' ') + "\x1b[3;1H");
}

// The program's own rows never leave by a scroll of the terminal: a
// terminal may keep whatever a scroll or a delete line removes (GNU screen
// does), and a scanning line that wraps past the bottom row at every
// directory would flood its scroll-back. The terminal's rows stay; the
// frame redraws what moved under them, and erases (ECH, in the terminal's
// own colours) the cells the program never wrote where they show its text.
TEST(AnsiFrames, TheProgramsRowsAreRepaintedNeverScrolled) {
  Terminal t({10, 3}, {1, 1});
  t.model.statement({"abc"}, true);
  t.model.statement({"d"}, true);
  t.frame();
  t.model.statement({"e"}, true);
  EXPECT_EQ(t.frame(), "\x1b[1;1Hd\x1b[0m\x1b[2X\x1b[2;1H\x1b[0;37;40me\x1b[3;1H" +
                           std::string(10, ' ') + "\x1b[3;1H");
}

// A user's row leaves first, by a line feed; then the program's, repainted.
TEST(AnsiFrames, TheUsersRowsScrollAndThenTheProgramsAreRepainted) {
  Terminal t({10, 3}, {1, 2});
  for (const char* line : {"a", "b", "c"}) t.model.statement({line}, true);
  EXPECT_EQ(t.frame(), "\x1b[0m\x1b[3;1H\n\x1b[1;1H\x1b[0;37;40mb\x1b[2;1Hc" + std::string(9, ' ') +
                           "\x1b[3;1H" + std::string(10, ' ') + "\x1b[3;1H");
}

TEST(AnsiFrames, ScrollsNoMoreThanTheWindowsHeightAtOnce) {
  Terminal t({4, 2}, {1, 2});
  for (int line = 0; line < 7; ++line) t.model.statement({"x"}, true);
  EXPECT_EQ(t.frame(), "\x1b[0m\x1b[2;1H\n\x1b[1;1H\x1b[0;37;40mx   \x1b[2;1H    \x1b[2;1H");
}

TEST(AnsiFrames, AWideGlyphIsSentOnceForItsTwoCells) {
  Terminal t;
  t.model.statement({"\xe4\xb8\xad!"}, false);
  EXPECT_EQ(t.frame(), "\x1b[1;1H\x1b[0;37;40m\xe4\xb8\xad!");
}

TEST(AnsiFrames, ForgetsTheTerminalsCursorAndColoursAfterAStop) {
  Terminal t;
  t.model.statement({"a"}, false);
  t.frame();
  t.frames.forget();
  t.model.statement({"b"}, false);
  EXPECT_EQ(t.frame(), "\x1b[1;2H\x1b[0;37;40mb");
}

}  // namespace
}  // namespace console
