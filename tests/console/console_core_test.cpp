// The console core on a back end in memory: when frames are drawn, what
// they hold, the keys at each check, the ways the console is given back.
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
  // "a" is drawn at once, the first change after a quiet time; "b" waits
  // for the next frame.
  void start_with_a_change_waiting() {
    start();
    backend().set_now(1000);
    WRITE({"a"});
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

TEST_F(Core, AFrameAtMostOncePerFramePeriodHoldingEveryChangeSinceTheLast) {
  start();
  backend().set_now(1000);
  WRITE({"one"});
  EXPECT_EQ(backend().frames(), 1) << "the first change after a quiet time is drawn at once";
  backend().advance(5);
  WRITE({" two"});
  GOTOXY(1, 3);
  EXPECT_EQ(backend().frames(), 1);
  EXPECT_EQ(row(1), "one" + untouched(77)) << "nothing of a frame not drawn yet";
  backend().advance(11);
  KEYPRESSED();
  EXPECT_EQ(backend().frames(), 2);
  EXPECT_EQ(row(1), "one two" + untouched(73));
  EXPECT_EQ(backend().cursor(), (Position{1, 3}));
}

TEST_F(Core, NoFrameWithoutAChange) {
  start();
  backend().set_now(1000);
  for (int check = 0; check < 100; ++check) {
    KEYPRESSED();
    backend().advance(20);
  }
  EXPECT_EQ(backend().frames(), 0);
}

TEST_F(Core, ABusyTerminalGetsNoNewFrameAndTheChangesJoinTheNextOne) {
  start();
  backend().set_now(1000);
  WRITELN({"first"});
  backend().set_busy(true);
  for (const char* text : {"second", "third"}) {
    backend().advance(20);
    WRITELN({text});
  }
  EXPECT_EQ(backend().frames(), 1);
  backend().set_busy(false);
  backend().advance(20);
  KEYPRESSED();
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
        std::exit(!pressed && code == 27 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Core, WithoutAScreenOutputDoesNothingButTheAttributeIsKept) {
  Found found = terminal_found();
  found.screen = false;
  start(found);
  backend().set_now(1000);
  TEXTBACKGROUND(1);
  TEXTCOLOR(14);
  WRITELN({"hidden"});
  GOTOXY(3, 3);
  CLREOL();
  finish();
  EXPECT_EQ(TEXTATTR(), 0x1E);
  EXPECT_EQ(backend().frames(), 0);
}

TEST_F(Core, CtrlZDrawsTheLastFrameStopsAndRedrawsEverythingAfterwards) {
  start_with_a_change_waiting();
  events.stop_requested = 1;
  KEYPRESSED();
  EXPECT_EQ(backend().whole_frames(), 1);
  EXPECT_EQ(backend().stops(), 1);
  EXPECT_EQ(row(1), "ab" + untouched(78));
  // The process continues: the shell may have written anywhere.
  events.continued = 1;
  backend().advance(20);
  KEYPRESSED();
  EXPECT_EQ(backend().forgets(), 1);
  EXPECT_EQ(backend().frames(), 3);
}

TEST_F(Core, AFrameRedrawsOnlyWhatChanged) {
  start();
  backend().set_now(1000);
  GOTOXY(1, 21);
  WRITELN({"Col Dir - 1 : Col Files - 1"});
  backend().advance(20);
  GOTOXY(1, 21);
  WRITELN({"Col Dir - 2 : Col Files - 1"});
  backend().advance(20);
  KEYPRESSED();
  EXPECT_EQ(row(21), "Col Dir - 2 : Col Files - 1" + untouched(53));
  ASSERT_EQ(backend().last_changes().size(), 1u);
  const Span digit = backend().last_changes()[0];
  EXPECT_EQ((std::array{digit.y, digit.x_from, digit.x_to}), (std::array{21, 11, 11}));
}

}  // namespace
}  // namespace console
