// The one implementation of console.h, over a platform's back end: the
// window model, when frames are drawn, the held key, and the behaviour
// before start() and without a keyboard.
#include "console/console.h"

#include <limits>
#include <optional>
#include <vector>

#include "console/backend.h"
#include "console/placer.h"

namespace console {

Events events;

namespace {

// A person sees no more than a screen refresh, about 60 a second.
constexpr std::int64_t FRAME_PERIOD_MS = 16;
// Unchanged cells a frame rewrites rather than moving the cursor past them.
constexpr int BRIDGE_CELLS = 6;
// What READKEY gives when there is no keyboard: Esc, so the prompt is
// cancelled and the final wait ends.
constexpr std::uint8_t NO_KEYBOARD_CODE = 27;
constexpr std::uint8_t STARTING_ATTR = 0x07;

struct Core {
  Backend* backend = nullptr;
  bool screen = false;
  bool finished = false;
  // The window as the statements left it, and as the last frame drew it.
  Placer model{Window{}, Position{}, STARTING_ATTR, GlyphMode::SingleByte};
  Screen shown{Window{}};
  // The model differs from the last frame.
  bool changed = false;
  std::int64_t last_frame_ms = std::numeric_limits<std::int64_t>::min() / 2;
  bool first_check_after_readkey = true;
  HeldKey held;
  std::vector<Key> arrived;
};

Core core;

bool drawing() {
  return core.screen && !core.finished;
}

void draw(bool whole) {
  const Frame frame = make_frame(core.shown, core.model.cells(), core.model.take_scrolls(),
                                 core.model.where(), BRIDGE_CELLS);
  core.changed = false;
  core.backend->draw(frame, whole);
}

// Before a key wait and at the end: whatever is not on the screen yet goes
// there whole.
void draw_last_frame() {
  if (!drawing()) return;
  core.backend->finish_drawing();
  if (core.changed) draw(true);
}

// Ctrl+Z stops the process at the next console operation, once the last
// frame is on the screen; after it continues, the terminal may show
// anything (the shell wrote there), so the next frame draws every cell the
// program wrote.
void attend_events() {
  while (events.stop_requested != 0 || events.continued != 0) {
    if (events.stop_requested != 0) {
      events.stop_requested = 0;
      draw_last_frame();
      core.backend->stop_process();
    }
    if (events.continued != 0) {
      events.continued = 0;
      core.shown.forget();
      core.backend->forget_terminal();
      core.changed = true;
    }
  }
}

// At most one frame per frame period while the program runs. A terminal
// still busy with the last frame gets no new one: the changes wait and
// join the next.
void frame_if_due(std::int64_t now) {
  attend_events();
  if (!core.changed || !drawing()) return;
  if (now - core.last_frame_ms < FRAME_PERIOD_MS) return;
  core.last_frame_ms = now;
  if (core.backend->can_draw()) draw(false);
}

void output_changed() {
  core.changed = true;
  frame_if_due(core.backend->now_ms());
}

void hold(const std::vector<Key>& keys) {
  for (const Key key : keys) core.held.typed(key);
}

void take_keys(KeyAsk ask, std::int64_t now) {
  core.arrived.clear();
  core.backend->take_keys(core.arrived, ask, now);
  hold(core.arrived);
}

}  // namespace

void start_with(Backend& backend) {
  core = Core{};
  events.stop_requested = 0;
  events.continued = 0;
  core.backend = &backend;
  const Found found = backend.start();
  core.screen = found.screen;
  core.model = Placer(found.window, found.cursor, found.attr, found.mode);
  core.shown = Screen(found.window);
}

void start() {
  if (core.backend == nullptr) start_with(platform_backend());
}

void finish() {
  if (core.backend == nullptr || core.finished) return;
  draw_last_frame();
  core.finished = true;
  core.backend->give_back();
}

void finish_at_once() {
  if (core.backend != nullptr) core.backend->give_back_at_once();
}

std::uint8_t TEXTATTR() {
  return core.model.attr();
}
void TEXTBACKGROUND(int background) {
  core.model.text_background(background);
}
void TEXTCOLOR(int colour) {
  core.model.text_colour(colour);
}

void GOTOXY(int x, int y) {
  if (!drawing()) return;
  core.model.gotoxy(x, y);
  output_changed();
}

void CLREOL() {
  if (!drawing()) return;
  core.model.clreol();
  output_changed();
}

void WRITE(std::initializer_list<Item> items) {
  if (!drawing()) return;
  core.model.statement(items, false);
  output_changed();
}

void WRITELN(std::initializer_list<Item> items) {
  if (!drawing()) return;
  core.model.statement(items, true);
  output_changed();
}

bool KEYPRESSED() {
  if (core.backend == nullptr) return false;
  const std::int64_t now = core.backend->now_ms();
  frame_if_due(now);
  take_keys(core.first_check_after_readkey ? KeyAsk::FirstCheck : KeyAsk::Check, now);
  core.first_check_after_readkey = false;
  return core.held.pressed();
}

// The wait blocks in the back end until input comes; the last frame is on
// the screen before it. A key begun but not decided when READKEY returns
// (an ESC read with the Enter before it) is decided here, since a key check
// never waits: an Esc typed ahead of a walk stops it at its first entry.
std::uint8_t READKEY() {
  if (core.backend == nullptr) return NO_KEYBOARD_CODE;
  for (;;) {
    attend_events();
    take_keys(KeyAsk::Wait, core.backend->now_ms());
    if (core.held.pressed()) break;
    draw_last_frame();
    if (!core.backend->keyboard()) return NO_KEYBOARD_CODE;
    core.backend->wait_for_input(std::nullopt);
  }
  core.arrived.clear();
  core.backend->settle_keys(core.arrived);
  hold(core.arrived);
  core.first_check_after_readkey = true;
  return core.held.take();
}

}  // namespace console
