// The keyboard of a terminal as the console core asks it: the bytes a tty
// gives, read when the core checks for keys and decoded into key presses.
// A key check never waits: an ESC with nothing after it yet stays undecided
// until a later check finds its short wait over, or until READKEY, which
// may wait, settles it. Pure logic over a source of bytes and a clock, so
// it is tested without a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/backend.h"
#include "console/keys.h"

namespace console {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Every byte waiting, waiting at most timeout_ms for the first (0: not at
  // all).
  virtual std::string read(int timeout_ms) = 0;
  // The keyboard hung up or failed to read.
  virtual bool gone() const = 0;
  virtual std::int64_t now_ms() = 0;
};

class TerminalKeyboard {
 public:
  TerminalKeyboard(ByteSource& source, bool utf8) : source_(source), decoder_(utf8) {}

  // Bytes read before the core asks for keys (around the cursor position
  // answer at start-up).
  void push(std::string_view bytes, std::int64_t now_ms) { decoder_.push(bytes, now_ms); }
  // Adds the presses decided by now_ms; never waits. The tty is read when
  // the core's key-read period asks for it (ask is not Decided), and at
  // every check while a press is undecided.
  void take(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms);
  // Waits until every byte read makes whole presses (an ESC: the rest of a
  // sequence, or its short wait over) and adds them.
  void settle(std::vector<Key>& keys);
  // When a press not finished yet is decided, if there is one.
  std::optional<std::int64_t> undecided_until() { return decoder_.unfinished_until(); }

 private:
  void add_decided(std::vector<Key>& keys, std::int64_t now_ms);

  ByteSource& source_;
  KeyDecoder decoder_;
};

}  // namespace console
