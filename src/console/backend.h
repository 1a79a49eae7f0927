// What the console core (console.cpp) asks of a platform: a back end
// measures the window at start, draws frames, reads what the keyboard has,
// waits for input, and gives the console back. Everything else - the
// window model, the placing rules, when a frame is drawn, the held key -
// is the core's, written once.
#pragma once

#include <csignal>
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

// Why the core asks for keys.
enum class KeyAsk {
  // A key check (KEYPRESSED): a back end may ask its system less often.
  Check,
  // The first key check after READKEY: the system must be asked, so an Esc
  // typed ahead of a walk is seen at its first entry.
  FirstCheck,
  // READKEY, before it waits: the system must be asked.
  Wait,
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Found start() = 0;
  // A clock in milliseconds; read once per console operation.
  virtual std::int64_t now_ms() = 0;

  // Whether a frame can be drawn now without waiting: the last one is all
  // out. A slow terminal is handed more of the last frame here.
  virtual bool can_draw() = 0;
  // Draws a frame. With `whole`, returns once all of it is out; otherwise
  // what the terminal cannot take at once waits for can_draw().
  virtual void draw(const Frame& frame, bool whole) = 0;
  // Returns once the last frame is all out.
  virtual void finish_drawing() = 0;
  // After the process was stopped and continued: what the terminal shows
  // is no longer known.
  virtual void forget_terminal() = 0;

  // Adds the keys pressed since the last call, oldest first, to `keys`;
  // now_ms is the clock as the core read it for this operation. Never waits.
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
  // Gives the console back as it was found; the screen and cursor stay.
  virtual void give_back() = 0;
  // The same from a signal or fault handler: async-signal-safe, and the
  // only bytes it may send are those of a frame already made.
  virtual void give_back_at_once() = 0;
};

// Set by a back end's signal handlers: the core looks at the back end's
// events at its next operation.
struct Events {
  volatile std::sig_atomic_t stop_requested = 0;
  volatile std::sig_atomic_t continued = 0;
};
extern Events events;

// The platform's own back end, for start().
Backend& platform_backend();

// Starts the console on any back end; a later call starts it afresh (tests).
void start_with(Backend& backend);

}  // namespace console
