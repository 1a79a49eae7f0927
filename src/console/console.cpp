// The one implementation of console.h, over a platform's back end: the
// window model, when frames are drawn and by which thread, the held key,
// the key-read period, and the behaviour before start() and without a
// keyboard.
#include "console/console.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "console/backend.h"
#include "console/placer.h"

namespace console {

Events events;

void Backend::run_beside(void (*loop)()) {
  std::thread(loop).detach();
}

namespace {

// Ten frames a second, as progress displays draw: a person follows a
// counter no faster, and a terminal emulator that repaints its whole window
// for each frame it is sent (kitty, alacritty) spends a tenth of the CPU it
// spent at sixty (docs/performance.md).
constexpr std::chrono::milliseconds FRAME_PERIOD{100};
// The walk checks for a key at every entry; the system is asked at most
// this often (a poll and a read on a terminal, a round trip to the console
// host on Windows), but always at the first check after READKEY.
constexpr std::int64_t KEY_READ_PERIOD_MS = 16;
// What READKEY gives when there is no keyboard: Esc, so the prompt is
// cancelled and the final wait ends.
constexpr std::uint8_t NO_KEYBOARD_CODE = 27;
constexpr std::uint8_t STARTING_ATTR = 0x07;

// The window and its frames: shared by the program's thread, which changes
// the model, and the drawing thread, which draws it. Guarded by the core's
// lock.
struct Drawing {
  bool screen = false;
  bool finished = false;
  // READKEY waits: nothing changes until it returns, and its last frame is
  // drawn; the drawing thread sleeps.
  bool waiting_for_key = false;
  // The window as the statements left it, and as the last frame drew it.
  Placer model{Window{}, Position{}, STARTING_ATTR, GlyphMode::SingleByte};
  Screen shown{Window{}, 0};
  // The model differs from the last frame.
  bool changed = false;
  // The terminal's own size, when it is not the window's.
  std::optional<Window> resized_to;
};

// The keyboard: the program's thread alone reads it.
struct Keys {
  std::int64_t last_read_ms = 0;
  bool first_check_after_readkey = true;
  HeldKey held;
  std::vector<Key> arrived;
};

struct Core {
  Backend* backend = nullptr;
  // Recursive: a run-time stop that comes while the program's thread holds
  // it (memory running out in a statement) draws the last frame in the
  // stop's hook, on the same thread.
  std::recursive_mutex lock;
  std::condition_variable_any wake;
  Drawing drawing;
  Keys keys;
};

// Never destroyed: the drawing thread may still be waiting on it while the
// process ends.
Core& core = *new Core;

bool drawing() {
  return core.drawing.screen && !core.drawing.finished;
}

FrameRules frame_rules() {
  const Window window = core.drawing.model.window();
  return FrameRules{core.drawing.resized_to.value_or(window), core.backend->scrolling()};
}

// After a stop and continue the shell may have written anywhere, and after
// a resize the terminal has moved or cut its cells as it saw fit: the next
// frame draws every cell the program wrote, at its place in the window
// measured at start, inside the terminal's new size.
void attend_terminal_events() {
  const bool continued = events.continued.exchange(false);
  const bool resized = events.resized.exchange(false);
  if (!continued && !resized) return;
  if (resized) core.drawing.resized_to = core.backend->terminal_size();
  core.drawing.shown.forget();
  core.backend->forget_terminal();
  core.drawing.changed = true;
}

void draw(bool whole) {
  Drawing& d = core.drawing;
  const Frame frame =
      make_frame(d.shown, d.model.cells(), d.model.take_scrolls(), d.model.where(), frame_rules());
  d.changed = false;
  core.backend->draw(frame, whole);
}

// Before a key wait, at the end and at a stop: whatever is not on the
// screen yet goes there whole.
void draw_last_frame() {
  if (!drawing()) return;
  attend_terminal_events();
  core.backend->finish_drawing();
  if (core.drawing.changed) draw(true);
}

// The drawing thread: one frame period after another while the program
// runs, each drawing what changed since the last frame, unless the terminal
// is still taking that one - the changes then join the next. It draws also
// while the program's thread is blocked in a system call or waits for a
// thread that reads ahead, so the row of the directory being read is on the
// screen while it is read. Each frame is a whole state of the model, taken
// under the lock, so nothing appears out of order.
void drawing_loop() {
  std::unique_lock guard(core.lock);
  while (!core.drawing.finished) {
    if (core.drawing.waiting_for_key) {
      core.wake.wait(guard);
      continue;
    }
    core.wake.wait_for(guard, FRAME_PERIOD);
    drawing_step();
  }
}

// Ctrl+Z stops the process at the next console operation of the program's
// thread, once the last frame is on the screen.
void attend_stop_request() {
  if (!events.stop_requested.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(core.lock);
  if (!events.stop_requested.exchange(false)) return;
  draw_last_frame();
  events.stopping = true;
  core.backend->stop_process();
  events.stopping = false;
  events.continued = true;
  attend_terminal_events();
}

template <typename Change>
void change_model(Change change) {
  {
    std::lock_guard guard(core.lock);
    if (!drawing()) return;
    change(core.drawing.model);
    core.drawing.changed = true;
  }
  attend_stop_request();
}

void hold(const std::vector<Key>& keys) {
  for (const Key key : keys) core.keys.held.typed(key);
}

void take_keys(KeyAsk ask, std::int64_t now) {
  core.keys.arrived.clear();
  core.backend->take_keys(core.keys.arrived, ask, now);
  hold(core.keys.arrived);
}

void set_waiting_for_key(bool waiting) {
  {
    std::lock_guard guard(core.lock);
    core.drawing.waiting_for_key = waiting;
  }
  core.wake.notify_all();
}

}  // namespace

void start_with(Backend& backend) {
  {
    std::lock_guard guard(core.lock);
    core.drawing = Drawing{};
    core.keys = Keys{};
    core.backend = &backend;
  }
  events.stop_requested = false;
  events.continued = false;
  events.resized = false;
  const Found found = backend.start();
  events.active = found.screen || found.keyboard;
  std::lock_guard guard(core.lock);
  Drawing& d = core.drawing;
  d.screen = found.screen;
  d.model = Placer(found.window, found.cursor, found.attr, found.mode);
  d.shown = Screen(found.window, d.model.cells().user_rows());
  d.resized_to = backend.terminal_size();
  if (d.screen) backend.run_beside(drawing_loop);
}

void start() {
  if (core.backend == nullptr) start_with(platform_backend());
}

void drawing_step() {
  std::lock_guard guard(core.lock);
  if (!drawing()) return;
  try {
    attend_terminal_events();
    if (core.drawing.changed && core.backend->can_draw()) draw(false);
  } catch (const std::bad_alloc&) {
    // No memory for this frame: what the terminal shows is no longer
    // known, so the next frame draws every cell again.
    core.drawing.shown.forget();
    core.backend->forget_terminal();
    core.drawing.changed = true;
  }
}

void finish() {
  if (core.backend == nullptr) return;
  {
    std::lock_guard guard(core.lock);
    if (core.drawing.finished) return;
    draw_last_frame();
    core.drawing.finished = true;
    events.active = false;
    core.backend->give_back();
  }
  core.wake.notify_all();
}

void finish_at_once() {
  if (core.backend != nullptr) core.backend->give_back_at_once();
}

bool stop_now() {
  if (!events.active || events.stopping) return true;
  events.stop_requested = true;
  return false;
}

void continued() {
  if (core.backend != nullptr) core.backend->continued_at_once();
  events.continued = true;
}

void resized() {
  events.resized = true;
}

std::uint8_t TEXTATTR() {
  std::lock_guard guard(core.lock);
  return core.drawing.model.attr();
}
void TEXTBACKGROUND(int background) {
  std::lock_guard guard(core.lock);
  core.drawing.model.text_background(background);
}
void TEXTCOLOR(int colour) {
  std::lock_guard guard(core.lock);
  core.drawing.model.text_colour(colour);
}

void GOTOXY(int x, int y) {
  change_model([=](Placer& model) { model.gotoxy(x, y); });
}

void CLREOL() {
  change_model([](Placer& model) { model.clreol(); });
}

void WRITE(std::initializer_list<Item> items) {
  change_model([=](Placer& model) { model.statement(items, false); });
}

void WRITELN(std::initializer_list<Item> items) {
  change_model([=](Placer& model) { model.statement(items, true); });
}

// The key-read period: a check asks the system once per period, and always
// at the first check after READKEY.
bool KEYPRESSED() {
  if (core.backend == nullptr) return false;
  attend_stop_request();
  Keys& keys = core.keys;
  const std::int64_t now = core.backend->now_ms();
  const bool due = keys.first_check_after_readkey || now - keys.last_read_ms >= KEY_READ_PERIOD_MS;
  if (due) keys.last_read_ms = now;
  take_keys(due ? KeyAsk::Check : KeyAsk::Decided, now);
  keys.first_check_after_readkey = false;
  return keys.held.pressed();
}

// The wait blocks in the back end until input comes; the last frame is on
// the screen before it. A key begun but not decided when READKEY returns
// (an ESC read with the Enter before it) is decided here, since a key check
// never waits: an Esc typed ahead of a walk stops it at its first entry.
std::uint8_t READKEY() {
  if (core.backend == nullptr) return NO_KEYBOARD_CODE;
  for (;;) {
    attend_stop_request();
    take_keys(KeyAsk::Wait, core.backend->now_ms());
    if (core.keys.held.pressed()) break;
    {
      std::lock_guard guard(core.lock);
      draw_last_frame();
    }
    if (!core.backend->keyboard()) return NO_KEYBOARD_CODE;
    set_waiting_for_key(true);
    core.backend->wait_for_input(std::nullopt);
    set_waiting_for_key(false);
  }
  core.keys.arrived.clear();
  core.backend->settle_keys(core.keys.arrived);
  hold(core.keys.arrived);
  core.keys.first_check_after_readkey = true;
  return core.keys.held.take();
}

}  // namespace console
