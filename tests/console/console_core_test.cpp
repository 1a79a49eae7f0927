// The console core on a back end in memory: when frames are drawn, what
// they hold, the keys at each check, the ways the console is given back.
// The drawing thread does not run: the tests call its step.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "console/console.h"
#include "script_backend.h"

namespace console {
namespace {

constexpr Key ESC{27};
constexpr Key ENTER{13};

Found terminal_found(Window window = {80, 25}) {
  Found found;
  found.window = window;
  found.cursor = {1, 1};
  found.attr = 0x07;
  found.mode = GlyphMode::Utf8;
  found.screen = true;
  found.keyboard = true;
  return found;
}

class Core : public ::testing::Test {
 protected:
  void start(Found found = terminal_found()) {
    backend_ = std::make_unique<ScriptBackend>(found);
    start_with(*backend_);
  }
  // "a" is drawn by a step of the drawing thread; "b" waits for the next.
  void start_with_a_change_waiting() {
    start();
    WRITE({"a"});
    drawing_step();
    WRITE({"b"});
  }
  ScriptBackend& backend() { return *backend_; }
  std::string row(int y) { return backend_->terminal().row(y); }

 private:
  std::unique_ptr<ScriptBackend> backend_;
};

std::string untouched(int cells) {
  return std::string(static_cast<std::size_t>(cells), '.');
}

TEST_F(Core, StatementsDrawNothingAndEachDrawingStepDrawsEveryChangeSinceTheLast) {
  start();
  WRITE({"one"});
  EXPECT_EQ(backend().frames(), 0);
  drawing_step();
  EXPECT_EQ(backend().frames(), 1);
  WRITE({" two"});
  GOTOXY(1, 3);
  KEYPRESSED();
  EXPECT_EQ(backend().frames(), 1);
  EXPECT_EQ(row(1), "one" + untouched(77)) << "nothing of a frame not drawn yet";
  drawing_step();
  EXPECT_EQ(backend().frames(), 2);
  EXPECT_EQ(row(1), "one two" + untouched(73));
  EXPECT_EQ(backend().cursor(), (Position{1, 3}));
}

TEST_F(Core, NoFrameWithoutAChange) {
  start();
  for (int step = 0; step < 100; ++step) {
    KEYPRESSED();
    drawing_step();
  }
  EXPECT_EQ(backend().frames(), 0);
}

TEST_F(Core, ABusyTerminalGetsNoNewFrameAndTheChangesJoinTheNextOne) {
  start();
  WRITELN({"first"});
  drawing_step();
  backend().set_busy(true);
  for (const char* text : {"second", "third"}) {
    WRITELN({text});
    drawing_step();
  }
  EXPECT_EQ(backend().frames(), 1);
  backend().set_busy(false);
  drawing_step();
  EXPECT_EQ(backend().frames(), 2);
  EXPECT_EQ(row(2), "second" + untouched(74));
  EXPECT_EQ(row(3), "third" + untouched(75));
}

TEST_F(Core, ReadkeyDrawsTheLastFrameWholeBeforeItWaits) {
  start_with_a_change_waiting();
  backend().keys_on_wait({ENTER});
  EXPECT_EQ(READKEY(), 13);
  EXPECT_EQ(backend().whole_frames(), 1);
  EXPECT_EQ(row(1), "ab" + untouched(78));
  EXPECT_EQ(backend().waits(), 1);
}

TEST_F(Core, AKeyAlreadyTypedIsReadWithoutWaitingOrDrawing) {
  start_with_a_change_waiting();
  backend().type({ENTER});
  EXPECT_EQ(READKEY(), 13);
  EXPECT_EQ(backend().waits(), 0);
  EXPECT_EQ(backend().whole_frames(), 0);
}

TEST_F(Core, FinishDrawsTheLastFrameWholeAndGivesTheConsoleBackOnce) {
  start_with_a_change_waiting();
  finish();
  finish();
  EXPECT_EQ(row(1), "ab" + untouched(78));
  EXPECT_EQ(backend().whole_frames(), 1);
  EXPECT_EQ(backend().give_backs(), 1);
  WRITE({"late"});
  drawing_step();
  EXPECT_EQ(backend().frames(), 2) << "nothing is drawn after the end";
}

TEST_F(Core, WithoutAKeyboardReadkeyGivesEscAfterTheLastFrame) {
  Found found = terminal_found();
  found.keyboard = false;
  start(found);
  WRITE({"prompt"});
  EXPECT_FALSE(KEYPRESSED());
  EXPECT_EQ(READKEY(), 27);
  EXPECT_EQ(READKEY(), 27);
  EXPECT_EQ(row(1), "prompt" + untouched(74));
  EXPECT_EQ(backend().waits(), 0);
}

TEST_F(Core, AKeyboardThatHangsUpIsAKeyboardThatIsGone) {
  start();
  backend().keys_on_wait({ENTER});
  EXPECT_EQ(READKEY(), 13);
  // No more keys: the keyboard hangs up while READKEY waits.
  EXPECT_EQ(READKEY(), 27);
  EXPECT_FALSE(KEYPRESSED());
  EXPECT_EQ(READKEY(), 27);
}

TEST_F(Core, KeysArriveAtTheChecksTheyWereTypedBefore) {
  start();
  backend().keys_at_check(3, {ESC});
  EXPECT_FALSE(KEYPRESSED());
  EXPECT_FALSE(KEYPRESSED());
  EXPECT_TRUE(KEYPRESSED());
  EXPECT_TRUE(KEYPRESSED()) << "held until READKEY";
  EXPECT_EQ(READKEY(), 27);
  EXPECT_FALSE(KEYPRESSED());
  EXPECT_EQ(backend().key_checks(), 5);
}

// The system is asked at the first check after READKEY and then once per
// key-read period; the checks between only take keys already read.
TEST_F(Core, TheKeyReadPeriodDecidesWhichChecksAskTheSystem) {
  start();
  backend().set_now(1000);
  KEYPRESSED();
  KEYPRESSED();
  backend().advance(15);
  KEYPRESSED();
  backend().advance(1);
  KEYPRESSED();
  KEYPRESSED();
  backend().keys_on_wait({ENTER});
  READKEY();
  KEYPRESSED();
  KEYPRESSED();
  using enum KeyAsk;
  EXPECT_EQ(backend().asks(),
            (std::vector{Check, Decided, Decided, Check, Decided, Wait, Wait, Check, Decided}));
}

TEST_F(Core, AnExtendedKeyIsConsumedOverTwoChecks) {
  start();
  backend().keys_at_check(1, {Key{72, true}, ESC});
  EXPECT_TRUE(KEYPRESSED());
  EXPECT_EQ(READKEY(), 0);
  EXPECT_TRUE(KEYPRESSED());
  EXPECT_EQ(READKEY(), 72);
  EXPECT_TRUE(KEYPRESSED());
  EXPECT_EQ(READKEY(), 27);
}

// In a process of its own: every other test starts the console.
TEST(CoreBeforeStart, OutputDoesNothingAndReadkeyGivesEscAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WRITELN({"nowhere"});
        GOTOXY(1, 1);
        CLREOL();
        const bool pressed = KEYPRESSED();
        const std::uint8_t code = READKEY();
        finish();
        finish_at_once();
        std::exit(!pressed && code == 27 && stop_now() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Core, WithoutAScreenOutputDoesNothingButTheAttributeIsKept) {
  Found found = terminal_found();
  found.screen = false;
  start(found);
  TEXTBACKGROUND(1);
  TEXTCOLOR(14);
  WRITELN({"hidden"});
  GOTOXY(3, 3);
  CLREOL();
  drawing_step();
  finish();
  EXPECT_EQ(TEXTATTR(), 0x1E);
  EXPECT_EQ(backend().frames(), 0);
}

// Ctrl+Z waits for the program's thread: its next console operation draws
// the last frame and stops the process; the stop returns once the process
// continues, and the next frame draws every cell, since the shell may have
// written anywhere.
TEST_F(Core, CtrlZDrawsTheLastFrameStopsAndRedrawsEverythingAfterwards) {
  start_with_a_change_waiting();
  EXPECT_FALSE(stop_now());
  EXPECT_EQ(backend().stops(), 0);
  KEYPRESSED();
  EXPECT_EQ(backend().whole_frames(), 1);
  EXPECT_EQ(backend().stops(), 1);
  EXPECT_EQ(row(1), "ab" + untouched(78));
  EXPECT_EQ(backend().forgets(), 1);
  drawing_step();
  EXPECT_EQ(backend().frames(), 3);
  EXPECT_EQ(backend().last_changes().size(), 1u) << "every known cell again";
}

TEST_F(Core, CtrlZStopsAtOnceWhenTheConsoleIsNotInUse) {
  start_with_a_change_waiting();
  finish();
  EXPECT_TRUE(stop_now());
}

// After a resize every cell the program wrote is drawn again where the
// window measured at start has it, inside the terminal's new size; the
// cursor stays inside too.
TEST_F(Core, AResizeRedrawsEveryWrittenCellClippedToTheTerminal) {
  start();
  GOTOXY(1, 21);
  WRITELN({"Col Dir - 1 : Col Files - 1"});
  GOTOXY(30, 3);
  WRITE({"wide row"});
  drawing_step();
  backend().set_terminal_size(Window{35, 10});
  resized();
  drawing_step();
  EXPECT_EQ(backend().forgets(), 1);
  ASSERT_EQ(backend().last_changes().size(), 1u) << "row 21 lies outside";
  const Span row3 = backend().last_changes()[0];
  EXPECT_EQ((std::array{row3.y, row3.x_from, row3.x_to}), (std::array{3, 30, 35}));
  EXPECT_EQ(backend().cursor(), (Position{35, 3}));
}

TEST_F(Core, AFrameRedrawsOnlyWhatChanged) {
  start();
  GOTOXY(1, 21);
  WRITELN({"Col Dir - 1 : Col Files - 1"});
  drawing_step();
  GOTOXY(1, 21);
  WRITELN({"Col Dir - 2 : Col Files - 1"});
  drawing_step();
  EXPECT_EQ(row(21), "Col Dir - 2 : Col Files - 1" + untouched(53));
  ASSERT_EQ(backend().last_changes().size(), 1u);
  const Span digit = backend().last_changes()[0];
  EXPECT_EQ((std::array{digit.y, digit.x_from, digit.x_to}), (std::array{21, 11, 11}));
}

}  // namespace
}  // namespace console
