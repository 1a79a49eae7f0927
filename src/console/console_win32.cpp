// Only Win32 code: the console's back end on the Windows console. A frame
// is one scroll of the window's cells, one cell write per changed
// rectangle and one cursor move; keys are the console's input records,
// translated one at a time.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "console/backend.h"
#include "console/winkeys.h"

namespace console {

namespace {

constexpr UINT UTF8_CODE_PAGE = 65001;

// Keys come from the console even when standard input is redirected: the
// redirected data is not a source of key presses.
HANDLE console_input() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) return input;
  input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
  if (input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) return input;
  return INVALID_HANDLE_VALUE;
}

int clamp_to(int value, int last) {
  return value < 1 ? 1 : (value > last ? last : value);
}

// The character of a UTF-8 glyph as one UTF-16 unit; a character beyond
// the first plane does not fit a cell's one unit and shows as "?".
WCHAR wide_char(std::string_view glyph) {
  WCHAR unit[2] = {};
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, glyph.data(), static_cast<int>(glyph.size()), unit, 2);
  return units == 1 ? unit[0] : L'?';
}

// A rectangle of the window's cells, all known, that one call draws.
struct Rectangle {
  int x_from, x_to, y_from, y_to;
};

bool all_known(const Screen& cells, const Rectangle& area) {
  for (int y = area.y_from; y <= area.y_to; ++y) {
    for (int x = area.x_from; x <= area.x_to; ++x) {
      if (!cells.at(x, y).known()) return false;
    }
  }
  return true;
}

// The frame's changes as few rectangles: spans on consecutive rows join
// while the rectangle around them holds only known cells.
std::vector<Rectangle> rectangles(const Frame& frame) {
  std::vector<Rectangle> areas;
  for (const Span& span : frame.changed) {
    const Rectangle alone{span.x_from, span.x_to, span.y, span.y};
    if (!areas.empty() && areas.back().y_to + 1 >= span.y) {
      Rectangle& last = areas.back();
      const Rectangle joined{std::min(last.x_from, span.x_from), std::max(last.x_to, span.x_to),
                             last.y_from, span.y};
      if (all_known(*frame.cells, joined)) {
        last = joined;
        continue;
      }
    }
    areas.push_back(alone);
  }
  return areas;
}

class ConsoleBackend final : public Backend {
 public:
  Found start() override;
  std::int64_t now_ms() override { return static_cast<std::int64_t>(GetTickCount64()); }

  bool can_draw() override { return true; }
  void draw(const Frame& frame, bool whole) override;
  void finish_drawing() override {}
  void forget_terminal() override {}

  void take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) override;
  // A key record is a whole key: nothing is ever left undecided.
  void settle_keys(std::vector<Key>&) override {}
  bool keyboard() override { return input_ != INVALID_HANDLE_VALUE; }
  void wait_for_input(std::optional<std::int64_t> until_ms) override;

  // Ctrl+Z is a key on Windows; no console mode or colour was changed, so
  // there is nothing to give back.
  void stop_process() override {}
  void give_back() override {}
  void give_back_at_once() override {}

 private:
  COORD cell(int x, int y) const {
    return {static_cast<SHORT>(shown_.Left + x - 1), static_cast<SHORT>(shown_.Top + y - 1)};
  }
  void scroll(int rows);
  void write_rectangle(const Screen& cells, const Rectangle& area);
  bool take_input_record(std::vector<Key>& keys);

  HANDLE output_ = INVALID_HANDLE_VALUE;
  HANDLE input_ = INVALID_HANDLE_VALUE;
  // The console's visible window at start-up: later scrolling or resizing
  // does not move it.
  SMALL_RECT shown_{};
  // Code page 65001: cells hold UTF-16 characters, written with the W calls.
  bool utf8_ = false;
  std::vector<CHAR_INFO> buffer_;
  KeyTranslator translator_;
};

// The window and cursor as the console shows them now; 80 x 25 and no
// screen when standard output is not a console.
Found ConsoleBackend::start() {
  input_ = console_input();
  Found found;
  found.keyboard = input_ != INVALID_HANDLE_VALUE;
  found.mode = GlyphMode::CodePage;
  output_ = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(output_, &info)) return found;
  shown_ = info.srWindow;
  found.screen = true;
  found.window = Window{shown_.Right - shown_.Left + 1, shown_.Bottom - shown_.Top + 1};
  found.cursor = Position{clamp_to(info.dwCursorPosition.X - shown_.Left + 1, found.window.width),
                          clamp_to(info.dwCursorPosition.Y - shown_.Top + 1, found.window.height)};
  found.attr = static_cast<std::uint8_t>(info.wAttributes & 0xFF);
  utf8_ = GetConsoleOutputCP() == UTF8_CODE_PAGE;
  if (utf8_) found.mode = GlyphMode::Utf8;
  return found;
}

void ConsoleBackend::draw(const Frame& frame, bool) {
  if (frame.scrolled > 0) scroll(frame.scrolled);
  for (const Rectangle& area : rectangles(frame)) write_rectangle(*frame.cells, area);
  SetConsoleCursorPosition(output_, cell(frame.cursor.x, frame.cursor.y));
}

// Clipped to the window, so nothing reaches the rows above or below it; the
// rows that come in are drawn by the frame itself.
void ConsoleBackend::scroll(int rows) {
  const SMALL_RECT below{shown_.Left, static_cast<SHORT>(shown_.Top + rows), shown_.Right,
                         shown_.Bottom};
  CHAR_INFO fill{};
  fill.Char.AsciiChar = ' ';
  fill.Attributes = 0x07;
  ScrollConsoleScreenBufferA(output_, &below, &shown_, cell(1, 1), &fill);
}

// A wide glyph fills both its cells with its character, marked as the
// leading and the trailing half.
void ConsoleBackend::write_rectangle(const Screen& cells, const Rectangle& area) {
  const int width = area.x_to - area.x_from + 1;
  const int height = area.y_to - area.y_from + 1;
  buffer_.assign(static_cast<std::size_t>(width * height), CHAR_INFO{});
  CHAR_INFO* out = buffer_.data();
  for (int y = area.y_from; y <= area.y_to; ++y) {
    for (int x = area.x_from; x <= area.x_to; ++x, ++out) {
      const Cell& source = cells.at(x, y);
      out->Attributes = source.attr;
      if (!utf8_) {
        out->Char.AsciiChar = source.bytes[0];
        continue;
      }
      out->Char.UnicodeChar = wide_char(source.glyph());
      if (source.kind == CellKind::WideLeft) out->Attributes |= COMMON_LVB_LEADING_BYTE;
      if (source.kind == CellKind::WideRight) out->Attributes |= COMMON_LVB_TRAILING_BYTE;
    }
  }
  const COORD size{static_cast<SHORT>(width), static_cast<SHORT>(height)};
  const COORD top_left = cell(area.x_from, area.y_from);
  SMALL_RECT target{top_left.X, top_left.Y, static_cast<SHORT>(top_left.X + width - 1),
                    static_cast<SHORT>(top_left.Y + height - 1)};
  if (utf8_) {
    WriteConsoleOutputW(output_, buffer_.data(), size, COORD{0, 0}, &target);
  } else {
    WriteConsoleOutputA(output_, buffer_.data(), size, COORD{0, 0}, &target);
  }
}

// Takes the oldest queued input record, removing it, and adds the key it
// gives: mouse, focus, menu and window-size records give none. False when
// the queue is empty.
bool ConsoleBackend::take_input_record(std::vector<Key>& keys) {
  DWORD queued = 0;
  if (!GetNumberOfConsoleInputEvents(input_, &queued) || queued == 0) return false;
  INPUT_RECORD input{};
  DWORD read = 0;
  if (!ReadConsoleInputA(input_, &input, 1, &read) || read == 0) return false;
  if (input.EventType != KEY_EVENT) return true;
  const KEY_EVENT_RECORD& key = input.Event.KeyEvent;
  const KeyRecord record{key.bKeyDown != FALSE, key.wVirtualKeyCode, key.wVirtualScanCode,
                         static_cast<std::uint8_t>(key.uChar.AsciiChar), key.dwControlKeyState};
  const std::vector<std::uint8_t> codes = translator_.translate(record);
  if (codes.size() == 2) keys.push_back(Key{codes[1], true});
  if (codes.size() == 1) keys.push_back(Key{codes[0], false});
  return true;
}

// Records are taken one at a time until one gives a key; later ones stay
// queued in the console. The console host may read its terminal only while
// someone waits on the input handle, so a wait that returns at once comes
// first.
void ConsoleBackend::take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t) {
  if (!keyboard() || ask == KeyAsk::Decided) return;
  WaitForSingleObject(input_, 0);
  const std::size_t before = keys.size();
  while (keys.size() == before && take_input_record(keys)) {
  }
}

void ConsoleBackend::wait_for_input(std::optional<std::int64_t> until_ms) {
  if (!keyboard()) return;
  DWORD timeout = INFINITE;
  if (until_ms) timeout = static_cast<DWORD>(std::max<std::int64_t>(*until_ms - now_ms(), 0));
  WaitForSingleObject(input_, timeout);
}

}  // namespace

Backend& platform_backend() {
  static ConsoleBackend backend;
  return backend;
}

}  // namespace console
