// A console back end in memory, for tests of the console core and of
// whatever uses the console: the window it reports, a clock the test moves,
// the frames it was given kept as the cells of a terminal that took them,
// and keys delivered at chosen key checks.
//
//   console::ScriptBackend backend({.window = {80, 25}, .screen = true, .keyboard = true});
//   backend.keys_at_check(3, {console::Key{27}});  // Esc at the third KEYPRESSED
//   console::start_with(backend);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "console/backend.h"

namespace console {

// What a terminal that took the frame shows: its rows scrolled, the
// changed cells copied. A top row blanked in the terminal's own colours
// counts as unknown: the program never wrote there.
void take_frame(Screen& terminal, const Frame& frame);

class ScriptBackend final : public Backend {
 public:
  explicit ScriptBackend(Found found);

  // --- the test's side ---
  void set_now(std::int64_t ms) { now_ = ms; }
  void advance(std::int64_t ms) { now_ += ms; }
  // Available at the next time the core asks.
  void type(std::vector<Key> keys);
  // Delivered at the check-th key check (KEYPRESSED), counting from 1.
  void keys_at_check(int check, std::vector<Key> keys);
  // Delivered when READKEY would wait; none left: the keyboard hangs up.
  void keys_on_wait(std::vector<Key> keys);
  void hang_up() { keyboard_ = false; }
  // A terminal that cannot take a new frame yet (a slow link).
  void set_busy(bool busy) { busy_ = busy; }
  // The terminal's own size since a resize; nullopt: the window's.
  void set_terminal_size(std::optional<Window> size) { terminal_size_ = size; }

  int key_checks() const { return key_checks_; }
  // How the core asked for keys, each time, oldest first.
  const std::vector<KeyAsk>& asks() const { return asks_; }
  int waits() const { return waits_; }
  int frames() const { return frames_; }
  int whole_frames() const { return whole_frames_; }
  int stops() const { return stops_; }
  int give_backs() const { return give_backs_; }
  int forgets() const { return forgets_; }
  // The cells of a terminal that took every frame, and where its cursor is.
  const Screen& terminal() const { return terminal_; }
  Position cursor() const { return cursor_; }
  // The changed cells of the last frame.
  const std::vector<Span>& last_changes() const { return last_changes_; }

  // --- the core's side ---
  Found start() override { return found_; }
  std::int64_t now_ms() override { return now_; }
  void run_beside(void (*)()) override {}
  bool can_draw() override { return !busy_; }
  void draw(const Frame& frame, bool whole) override;
  void finish_drawing() override { busy_ = false; }
  void forget_terminal() override { ++forgets_; }
  std::optional<Window> terminal_size() override { return terminal_size_; }
  void take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) override;
  void settle_keys(std::vector<Key>&) override {}
  bool keyboard() override { return keyboard_; }
  void wait_for_input(std::optional<std::int64_t> until_ms) override;
  void stop_process() override { ++stops_; }
  void give_back() override { ++give_backs_; }
  void give_back_at_once() override { ++give_backs_; }

 private:
  Found found_;
  std::int64_t now_ = 0;
  bool keyboard_;
  bool busy_ = false;
  std::optional<Window> terminal_size_;
  std::vector<Key> typed_;
  std::map<int, std::vector<Key>> at_check_;
  std::vector<std::vector<Key>> on_wait_;
  int key_checks_ = 0;
  std::vector<KeyAsk> asks_;
  int waits_ = 0;
  int frames_ = 0;
  int whole_frames_ = 0;
  int stops_ = 0;
  int give_backs_ = 0;
  int forgets_ = 0;
  Screen terminal_;
  Position cursor_;
  std::vector<Span> last_changes_;
};

}  // namespace console
