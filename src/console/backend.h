// What the console core (console.cpp) asks of a platform: a back end
// measures the window at start, draws frames, reads what the keyboard has,
// waits for input, and gives the console back. Everything else - the
// window model, the placing rules, when a frame is drawn, the held key, how
// often the keyboard is read - is the core's, written once.
//
// The core draws from two threads: the program's (the last frame before a
// key wait, at the end, at a stop) and a drawing thread of its own (every
// other frame, at most one per frame period, also while the program's thread
// is blocked). Every drawing call comes with the core's lock held, so a back
// end never sees two at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "console/frame.h"
#include "console/glyphs.h"
#include "console/keys.h"

namespace console {

// What a back end finds at start-up.
struct Found {
  Window window;
  Position cursor;
  std::uint8_t attr = 0x07;
  GlyphMode mode = GlyphMode::SingleByte;
  // Output reaches a console or terminal; otherwise every output, cursor
  // and blanking operation does nothing.
  bool screen = false;
  // There is a keyboard to read keys from.
  bool keyboard = false;
};

// Why the core asks for keys. The walk checks for a key at every entry;
// the core's key-read period decides which checks may ask the system.
enum class KeyAsk {
  // A check within the period: only keys already read may be added (a back
  // end may still read to finish a key begun).
  Decided,
  // A check the period lets ask the system: the first after READKEY, so an
  // Esc typed ahead of a walk is seen at its first entry, and one per period.
  Check,
  // READKEY, before it waits: the system must be asked.
  Wait,
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Found start() = 0;
  // A clock in milliseconds; read once per key check.
  virtual std::int64_t now_ms() = 0;
  // Runs `loop` on a thread of its own for the rest of the process. The
  // thread takes none of the process's signals (they are the program
  // thread's). A back end in memory runs nothing: its tests call
  // drawing_step() instead.
  virtual void run_beside(void (*loop)());

  // Whether a frame can be drawn now without waiting: the last one is all
  // out. A slow terminal is handed more of the last frame here.
  virtual bool can_draw() = 0;
  // Draws a frame. With `whole`, returns once all of it is out; otherwise
  // what the terminal cannot take at once waits for can_draw().
  virtual void draw(const Frame& frame, bool whole) = 0;
  // Returns once the last frame is all out.
  virtual void finish_drawing() = 0;
  // What the terminal shows is no longer known (the process was stopped
  // and continued, the terminal resized): its cursor and colours included.
  virtual void forget_terminal() = 0;
  // The terminal's own size now, when it differs from the window measured
  // at start (it was resized): nothing outside it is drawn.
  virtual std::optional<Window> terminal_size() { return std::nullopt; }
  // How the back end scrolls the window.
  virtual Scrolling scrolling() { return {}; }

  // Adds the keys pressed since the last call, oldest first, to `keys`;
  // now_ms is the clock as the core read it. Never waits.
  virtual void take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) = 0;
  // READKEY, before it returns: waits until a key begun is decided (an ESC
  // read just now: Esc, or the start of a longer key) and adds it, so an Esc
  // typed right after the key READKEY returns is seen at the next check.
  virtual void settle_keys(std::vector<Key>& keys) = 0;
  // False once the keyboard is gone, or when there never was one.
  virtual bool keyboard() = 0;
  // Sleeps until input may have arrived, a signal came, or the clock passes
  // `until_ms` (never when empty). It may return early.
  virtual void wait_for_input(std::optional<std::int64_t> until_ms) = 0;

  // Ctrl+Z: gives the console back, stops the process, and takes the
  // console again once the process continues.
  virtual void stop_process() = 0;
  // From a signal handler, when the process continues after a stop
  // (async-signal-safe): the console's modes are set again.
  virtual void continued_at_once() {}
  // Gives the console back as it was found; the screen and cursor stay.
  virtual void give_back() = 0;
  // The same from a signal or fault handler, on any thread: async-signal-
  // safe, and the only bytes it may send are those of a frame already made.
  virtual void give_back_at_once() = 0;
};

// What the platform's signal handlers report, for the core to act on at its
// next chance: lock-free, so a handler may set them.
struct Events {
  // Started on a terminal and not finished: Ctrl+Z waits for the console.
  std::atomic<bool> active{false};
  // Ctrl+Z: the program's thread stops the process at its next console
  // operation, once the last frame is whole on the screen.
  std::atomic<bool> stop_requested{false};
  // Set while the program's thread stops the process itself.
  std::atomic<bool> stopping{false};
  std::atomic<bool> continued{false};
  std::atomic<bool> resized{false};
};
extern Events events;

// The platform's own back end, for start().
Backend& platform_backend();

// Starts the console on any back end; a later call starts it afresh (tests).
void start_with(Backend& backend);

// One wake of the drawing thread: draws a frame of the changes made since
// the last one, when there are any and the terminal can take it. Tests on a
// back end in memory call it where the thread would wake.
void drawing_step();

}  // namespace console
