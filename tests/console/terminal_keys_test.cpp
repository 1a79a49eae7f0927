// Keys from a terminal's bytes at the core's key checks, on a tty in
// memory whose clock moves only when a read waits.
#include "console/terminal_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace console {
namespace {

constexpr Key ESC{27};
constexpr Key ENTER{13};

class FakeTty final : public ByteSource {
 public:
  void arrive(std::int64_t at_ms, std::string bytes) { arriving_[at_ms] += bytes; }

  // What arrived by now; a read that may wait moves the clock to the next
  // arrival or to the end of its wait.
  std::string read(int timeout_ms) override {
    if (timeout_ms > 0) {
      waits.push_back(timeout_ms);
      const auto next = arriving_.upper_bound(now);
      const std::int64_t until = now + timeout_ms;
      now = next != arriving_.end() && next->first < until ? next->first : until;
    }
    std::string bytes;
    while (!arriving_.empty() && arriving_.begin()->first <= now) {
      bytes += arriving_.begin()->second;
      arriving_.erase(arriving_.begin());
    }
    ++reads;
    return bytes;
  }
  bool gone() const override { return gone_; }
  std::int64_t now_ms() override { return now; }

  std::int64_t now = 0;
  int reads = 0;
  std::vector<int> waits;
  bool gone_ = false;

 private:
  std::map<std::int64_t, std::string> arriving_;
};

struct Keyboard {
  std::vector<Key> check(KeyAsk ask, std::int64_t at_ms) {
    tty.now = at_ms;
    std::vector<Key> keys;
    keyboard.take(keys, ask, at_ms);
    return keys;
  }
  std::vector<Key> settle() {
    std::vector<Key> keys;
    keyboard.settle(keys);
    return keys;
  }

  FakeTty tty;
  TerminalKeyboard keyboard{tty, true};
};

using Keys = std::vector<Key>;

TEST(TerminalKeyboard, AKeyCheckNeverWaitsAndALoneEscIsDecidedOnceItsWaitIsOver) {
  Keyboard k;
  k.tty.arrive(0, "\x1b");
  EXPECT_EQ(k.check(KeyAsk::Check, 0), Keys{});
  EXPECT_EQ(k.check(KeyAsk::Decided, 20), Keys{});
  EXPECT_EQ(k.check(KeyAsk::Decided, 49), Keys{});
  EXPECT_EQ(k.check(KeyAsk::Decided, 50), Keys{ESC});
  EXPECT_TRUE(k.tty.waits.empty());
}

// While an ESC is undecided every check reads, even one the key-read
// period leaves to decided keys, so the rest of a sequence is read soon
// after it comes and joins it.
TEST(TerminalKeyboard, TheRestOfASequenceReadAtALaterCheckJoinsIt) {
  Keyboard k;
  k.tty.arrive(0, "\x1b");
  k.tty.arrive(5, "[A");
  EXPECT_EQ(k.check(KeyAsk::Check, 0), Keys{});
  EXPECT_EQ(k.check(KeyAsk::Decided, 5), (Keys{Key{72, true}}));
  EXPECT_TRUE(k.tty.waits.empty());
}

TEST(TerminalKeyboard, ReadkeySettlesAnEscReadTogetherWithTheKeyItReturns) {
  Keyboard k;
  k.tty.arrive(0, "\r\x1b");
  EXPECT_EQ(k.check(KeyAsk::Wait, 0), Keys{ENTER});
  EXPECT_EQ(k.settle(), Keys{ESC});
  EXPECT_EQ(k.tty.waits, std::vector<int>{KeyDecoder::ESC_WAIT_MS});
  EXPECT_EQ(k.tty.now, KeyDecoder::ESC_WAIT_MS);
}

TEST(TerminalKeyboard, ReadkeySettlesASequenceWhoseRestComesDuringTheWait) {
  Keyboard k;
  k.tty.arrive(0, "\x1b");
  k.tty.arrive(20, "OP");
  EXPECT_EQ(k.check(KeyAsk::Wait, 0), Keys{});
  EXPECT_EQ(k.settle(), (Keys{Key{59, true}}));
  EXPECT_EQ(k.settle(), Keys{}) << "nothing undecided: no wait";
  EXPECT_EQ(k.tty.waits.size(), 1u);
}

TEST(TerminalKeyboard, OnlyTheChecksThePeriodLetsAskReadTheTty) {
  Keyboard k;
  k.tty.arrive(0, "a");
  k.tty.arrive(1, "b");
  k.tty.arrive(7, "c");
  EXPECT_EQ(k.check(KeyAsk::Check, 0), Keys{Key{'a'}});
  EXPECT_EQ(k.check(KeyAsk::Decided, 5), Keys{});
  EXPECT_EQ(k.check(KeyAsk::Check, 6), Keys{Key{'b'}});
  EXPECT_EQ(k.check(KeyAsk::Decided, 10), Keys{});
  EXPECT_EQ(k.check(KeyAsk::Check, 22), Keys{Key{'c'}});
  EXPECT_EQ(k.tty.reads, 3);
}

TEST(TerminalKeyboard, AKeyboardThatIsGoneIsNeitherReadNorWaitedFor) {
  Keyboard k;
  k.tty.arrive(0, "x\x1b");
  k.tty.gone_ = true;
  EXPECT_EQ(k.check(KeyAsk::Wait, 0), Keys{});
  EXPECT_EQ(k.settle(), Keys{});
  EXPECT_EQ(k.tty.reads, 0);
}

}  // namespace
}  // namespace console
