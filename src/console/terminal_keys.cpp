// Key presses from a terminal's bytes, at the core's key checks.
#include "console/terminal_keys.h"

namespace console {

void TerminalKeyboard::add_decided(std::vector<Key>& keys, std::int64_t now_ms) {
  while (const std::optional<Key> key = decoder_.next(now_ms)) keys.push_back(*key);
}

// While a press is undecided the tty is read at every check: bytes are
// stamped with the time they are read, and the rest of a sequence read late
// would be taken for other keys.
void TerminalKeyboard::take(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) {
  if (source_.gone()) return;
  if (ask != KeyAsk::Decided || decoder_.unfinished_until()) {
    const std::string bytes = source_.read(0);
    if (!bytes.empty()) decoder_.push(bytes, now_ms);
  }
  add_decided(keys, now_ms);
}

void TerminalKeyboard::settle(std::vector<Key>& keys) {
  while (const std::optional<std::int64_t> until = decoder_.unfinished_until()) {
    const std::int64_t left = *until - source_.now_ms();
    if (left <= 0 || source_.gone()) break;
    const std::string more = source_.read(static_cast<int>(left));
    if (!more.empty()) decoder_.push(more, source_.now_ms());
  }
  add_decided(keys, source_.now_ms());
}

}  // namespace console
