// The screen and keyboard as the sweep sees them: one text window of
// character cells, measured once at start-up, a current colour attribute,
// write and write-line statements placed at the cursor, and single key codes
// read without echo.
//
// Statements change a model of the window; the screen follows in frames,
// each a whole state of the window: at most one per frame period while the
// program runs, drawn by a thread of the console's own (so also while the
// program's thread is blocked in a system call), and always, by the
// program's thread, before READKEY waits, at finish() and when the process
// is stopped (Ctrl+Z). What the screen shows after a frame is what drawing
// every statement at once would have shown.
//
// Rows and columns count from 1 at the window's top-left cell. When standard
// output is not a console every output, cursor and blanking operation does
// nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace console {

// One item of a write statement: a string, written as its bytes, or a signed
// 32-bit number, written as plain decimal ("-" only when negative).
class Item {
 public:
  Item(std::string_view text) : text_(text) {}
  Item(const char* text) : text_(text) {}
  Item(const std::string& text) : text_(text) {}
  Item(std::int32_t number) : digits_(std::to_string(number)), is_number_(true) {}

  std::string_view text() const { return is_number_ ? std::string_view(digits_) : text_; }

 private:
  std::string_view text_;
  std::string digits_;
  bool is_number_ = false;
};

// Measures the window, takes the console's colour attribute and readies the
// keyboard. Writes nothing, clears nothing. Called once, by the program's
// entry before the main sequence; before it, output shows nothing and
// READKEY gives 27 (Esc) at once, as without a keyboard.
void start();

// Draws the last frame, whole, and gives the console back as it was found
// (terminal modes, colours of later output); the screen's contents and the
// cursor stay. The normal end and the run-time stop call it before the
// process ends or its report is written. Safe to call more than once.
void finish();

// finish() for a signal or fault handler, on any thread: async-signal-safe.
// It gives the terminal's settings back first, then sends the rest of a
// frame already made (it computes none; the terminal never keeps half an
// escape sequence) and resets the colours. A fault inside it lets a second
// call go on from the step after the one that faulted.
void finish_at_once();

// What the platform's signal handlers call (async-signal-safe). Ctrl+Z:
// true when the process may stop now; false while the console is in use, in
// which case the program's thread stops it at its next console operation,
// once the last frame is on the screen and the console is given back.
bool stop_now();
// The process continues after a stop: the console takes the terminal again
// and the next frame draws every cell the program wrote.
void continued();
// The terminal's size changed.
void resized();

// The current attribute byte: bits 0-3 foreground, 4-6 background, 7 bright
// background (PC colour numbering: 1 blue, 2 green, 4 red, 8 bright).
std::uint8_t TEXTATTR();
void TEXTBACKGROUND(int background);
void TEXTCOLOR(int colour);

// Moves the cursor; does nothing when x or y lies outside the window.
void GOTOXY(int x, int y);
// Blanks the cursor's row from the cursor to the right edge; the cursor stays.
void CLREOL();

// A write statement: the items at the cursor, no line end.
void WRITE(std::initializer_list<Item> items);
// A write-line statement: the items followed by the line end CR LF.
void WRITELN(std::initializer_list<Item> items = {});

// Is a key code ready? Never waits.
bool KEYPRESSED();
// Waits for one key code and returns it. An extended key gives 0, then its
// key code on the next call.
std::uint8_t READKEY();

}  // namespace console
