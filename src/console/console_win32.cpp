// Only Win32 code: the console's back end on the Windows console. A frame
// is one scroll of the window's cells, one cell write per changed
// rectangle and one cursor move; keys are the console's input records,
// translated one at a time.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "console/backend.h"
#include "console/winkeys.h"

namespace console {

namespace {

constexpr UINT UTF8_CODE_PAGE = 65001;
// The walk checks for keys at every entry; the console is asked at most
// this often (each call is a round trip to the console host), but always at
// the first check after READKEY.
constexpr std::int64_t KEY_READ_PERIOD_MS = 16;

// The console's input handle, and whether the back end opened it itself.
struct Input {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool opened = false;
};

// Keys come from the console even when standard input is redirected: the
// redirected data is not a source of key presses. A CONIN$ that is no
// console input after all is closed at once.
Input console_input() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) return {input, false};
  input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return {};
  if (GetConsoleMode(input, &mode)) return {input, true};
  CloseHandle(input);
  return {};
}

// The clock's ticks per second, read once; the system's tick count would
// step by 15.6 ms, as long as the periods it measures.
std::int64_t clock_frequency() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER ticks{};
    QueryPerformanceFrequency(&ticks);
    return static_cast<std::int64_t>(ticks.QuadPart);
  }();
  return frequency;
}

// The byte a key's character gives in the console's input code page, as a
// terminal's key would: a character of several bytes there (any but ASCII
// in UTF-8, a double-byte one) or one the code page lacks is one press
// giving "?"; the second half of a character beyond the first plane gives
// nothing of its own.
std::optional<std::uint8_t> key_byte(WCHAR character, UINT code_page) {
  constexpr std::uint8_t OTHER_CHARACTER = '?';
  if (character < 0x80) return static_cast<std::uint8_t>(character);
  if (IS_LOW_SURROGATE(character)) return std::nullopt;
  if (code_page == UTF8_CODE_PAGE || IS_HIGH_SURROGATE(character)) return OTHER_CHARACTER;
  char bytes[2] = {};
  BOOL lacks = FALSE;
  const int length = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, &character, 1, bytes,
                                         sizeof bytes, nullptr, &lacks);
  if (length != 1 || lacks) return OTHER_CHARACTER;
  return static_cast<std::uint8_t>(bytes[0]);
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
  std::int64_t now_ms() override;

  bool can_draw() override { return true; }
  void draw(const Frame& frame, bool whole) override;
  void finish_drawing() override { place_owed_cursor(); }
  void forget_terminal() override {}

  void take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) override;
  // A key record is a whole key: nothing is ever left undecided.
  void settle_keys(std::vector<Key>&) override {}
  bool keyboard() override { return input_ != INVALID_HANDLE_VALUE; }
  void wait_for_input(std::optional<std::int64_t> until_ms) override;

  // Ctrl+Z is a key on Windows; no console mode or colour was changed, so
  // there is nothing to give back but the cursor owed and the CONIN$ the
  // back end opened.
  void stop_process() override {}
  void give_back() override;
  void give_back_at_once() override { place_owed_cursor(); }

 private:
  COORD cell(int x, int y) const {
    return {static_cast<SHORT>(shown_.Left + x - 1), static_cast<SHORT>(shown_.Top + y - 1)};
  }
  void scroll(int rows);
  void write_rectangle(const Screen& cells, const Rectangle& area);
  void place_owed_cursor();
  bool input_waiting();
  bool take_input_record(std::vector<Key>& keys);

  HANDLE output_ = INVALID_HANDLE_VALUE;
  HANDLE input_ = INVALID_HANDLE_VALUE;
  bool input_opened_ = false;
  // The console's input code page: key characters are given in it.
  UINT input_code_page_ = 0;
  // The console's visible window at start-up: later scrolling or resizing
  // does not move it.
  SMALL_RECT shown_{};
  // Code page 65001: cells hold UTF-16 characters, written with the W calls.
  bool utf8_ = false;
  std::vector<CHAR_INFO> buffer_;
  KeyTranslator translator_;
  std::int64_t last_key_read_ms_ = 0;
  // A frame that only moved the cursor is no frame of its own: the cursor
  // goes there with the next frame, or before a key wait or the end.
  std::optional<COORD> owed_cursor_;
};

// The window and cursor as the console shows them now; 80 x 25 and no
// screen when standard output is not a console.
Found ConsoleBackend::start() {
  const Input input = console_input();
  input_ = input.handle;
  input_opened_ = input.opened;
  input_code_page_ = GetConsoleCP();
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

std::int64_t ConsoleBackend::now_ms() {
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  const std::int64_t frequency = clock_frequency();
  return ticks.QuadPart / frequency * 1000 + ticks.QuadPart % frequency * 1000 / frequency;
}

void ConsoleBackend::draw(const Frame& frame, bool whole) {
  const COORD cursor = cell(frame.cursor.x, frame.cursor.y);
  if (!whole && frame.scrolled == 0 && frame.changed.empty()) {
    owed_cursor_ = cursor;
    return;
  }
  if (frame.scrolled > 0) scroll(frame.scrolled);
  for (const Rectangle& area : rectangles(frame)) write_rectangle(*frame.cells, area);
  SetConsoleCursorPosition(output_, cursor);
  owed_cursor_.reset();
}

void ConsoleBackend::place_owed_cursor() {
  if (!owed_cursor_) return;
  SetConsoleCursorPosition(output_, *owed_cursor_);
  owed_cursor_.reset();
}

void ConsoleBackend::give_back() {
  place_owed_cursor();
  if (input_opened_) CloseHandle(input_);
  input_ = INVALID_HANDLE_VALUE;
  input_opened_ = false;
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

// Whether an input record is queued. The wait is the whole check, one call
// to the console host; it also keeps Wine's console host reading its
// terminal, which it does only while someone waits on the input handle.
bool ConsoleBackend::input_waiting() {
  return WaitForSingleObject(input_, 0) == WAIT_OBJECT_0;
}

// Takes the oldest queued input record, removing it, and adds the key it
// gives: mouse, focus, menu and window-size records give none. The wide
// record, since the narrow one gives wrong characters in code page 65001.
// False when no record could be read.
bool ConsoleBackend::take_input_record(std::vector<Key>& keys) {
  INPUT_RECORD input{};
  DWORD read = 0;
  if (!ReadConsoleInputW(input_, &input, 1, &read) || read == 0) return false;
  if (input.EventType != KEY_EVENT) return true;
  const KEY_EVENT_RECORD& key = input.Event.KeyEvent;
  const std::optional<std::uint8_t> character = key_byte(key.uChar.UnicodeChar, input_code_page_);
  if (!character) return true;
  const KeyRecord record{key.bKeyDown != FALSE, key.wVirtualKeyCode, key.wVirtualScanCode,
                         *character, key.dwControlKeyState};
  const std::vector<std::uint8_t> codes = translator_.translate(record);
  if (codes.size() == 2) keys.push_back(Key{codes[1], true});
  if (codes.size() == 1) keys.push_back(Key{codes[0], false});
  return true;
}

// Records are taken one at a time until one gives a key; later ones stay
// queued in the console.
void ConsoleBackend::take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) {
  if (!keyboard()) return;
  if (ask == KeyAsk::Check && now_ms - last_key_read_ms_ < KEY_READ_PERIOD_MS) return;
  last_key_read_ms_ = now_ms;
  const std::size_t before = keys.size();
  while (keys.size() == before && input_waiting() && take_input_record(keys)) {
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
