// Frames against a real terminal emulator (libvterm). Random sequences of
// statements are fed two ways: a frame after every statement, as if each
// were drawn at once, and frames at random points only. After every frame of
// the second stream its terminal must show exactly what the first stream's
// terminal shows at that point: every cell's characters and colours (the
// lines the user had before the program started included) and the cursor.
// The first stream's terminal must also hold every cell the model knows
// inside it, and the scroll-back of both may hold the user's lines only,
// in order: libvterm, like GNU screen, keeps what leaves the top of a
// scrolling region too.
#include <gtest/gtest.h>

extern "C" {
#include <vterm.h>
}

#include <random>
#include <string>
#include <vector>

#include "console/ansi_frames.h"
#include "console/placer.h"
#include "operations.h"
#include "placing_cases.h"

namespace console {
namespace {

// A libvterm terminal and the rows it pushed into its scroll-back.
class Emulator {
 public:
  Emulator(int rows, int columns)
      : rows_(rows), columns_(columns), vterm_(vterm_new(rows, columns)) {
    vterm_set_utf8(vterm_, 1);
    screen_ = vterm_obtain_screen(vterm_);
    callbacks_.sb_pushline = &Emulator::pushed;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { vterm_free(vterm_); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vterm_, bytes.data(), bytes.size()); }

  VTermScreenCell cell(int x, int y) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{y - 1, x - 1}, &cell);
    return cell;
  }
  Position cursor() const {
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
    return {position.col + 1, position.row + 1};
  }
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  const std::vector<std::u32string>& history() const { return history_; }

 private:
  static int pushed(int columns, const VTermScreenCell* cells, void* user) {
    std::u32string line;
    for (int x = 0; x < columns; ++x) line += cells[x].chars[0];
    static_cast<Emulator*>(user)->history_.push_back(line);
    return 1;
  }

  int rows_;
  int columns_;
  VTerm* vterm_;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::vector<std::u32string> history_;
};

// The right half of a wide glyph is drawn by its left half; libvterm keeps
// in it the colours of whatever was there before.
bool right_half(const VTermScreenCell& cell) {
  return cell.chars[0] == static_cast<std::uint32_t>(-1);
}

bool same_glyph(const VTermScreenCell& a, const VTermScreenCell& b) {
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL; ++i) {
    if (a.chars[i] != b.chars[i]) return false;
    if (a.chars[i] == 0) break;
  }
  return a.width == b.width;
}

bool same_colours(const VTermScreenCell& a, const VTermScreenCell& b) {
  return vterm_color_is_equal(&a.fg, &b.fg) && vterm_color_is_equal(&a.bg, &b.bg);
}

bool known(const Screen& model, int x, int y) {
  const Window window = model.window();
  return x >= 1 && x <= window.width && y <= window.height && model.at(x, y).known();
}

// A cell the program never wrote beside one it wrote may be half of a wide
// glyph the user had there, the other half of which the program wrote over:
// the terminal leaves that half as it sees fit, its colours those of
// whichever write split the glyph. Only its character is compared.
bool colours_left_to_the_terminal(const Screen& model, int x, int y) {
  return !known(model, x, y) && (known(model, x - 1, y) || known(model, x + 1, y));
}

// Where two terminals differ, or "" when they show the same.
std::string difference(const Emulator& a, const Emulator& b, const Screen& model) {
  for (int y = 1; y <= a.rows(); ++y) {
    for (int x = 1; x <= a.columns(); ++x) {
      const bool colours_compared =
          !right_half(a.cell(x, y)) && !colours_left_to_the_terminal(model, x, y);
      if (!same_glyph(a.cell(x, y), b.cell(x, y)) ||
          (colours_compared && !same_colours(a.cell(x, y), b.cell(x, y)))) {
        const VTermScreenCell one = a.cell(x, y);
        const VTermScreenCell other = b.cell(x, y);
        const auto describe = [](const VTermScreenCell& cell) {
          return "U+" + std::to_string(cell.chars[0]) + " width " + std::to_string(cell.width) +
                 " colours " + std::to_string(cell.fg.type) + "/" +
                 std::to_string(cell.fg.indexed.idx) + " " + std::to_string(cell.bg.type) + "/" +
                 std::to_string(cell.bg.indexed.idx);
        };
        return "cell " + std::to_string(x) + "," + std::to_string(y) + ": " + describe(one) +
               " against " + describe(other);
      }
    }
  }
  if (!(a.cursor() == b.cursor())) return "cursor";
  return "";
}

// The ANSI palette index a PC attribute's colour becomes.
int palette(int pc_colour, bool bright) {
  return (((pc_colour & 1) << 2) | (pc_colour & 2) | ((pc_colour & 4) >> 2)) + (bright ? 8 : 0);
}

char32_t code_point(std::string_view glyph) {
  if (glyph.size() == 1) return static_cast<unsigned char>(glyph[0]);
  return decode_utf8(glyph).code_point;
}

// Where the terminal does not hold what the model knows, or "".
std::string model_difference(const Screen& model, const Emulator& terminal) {
  const Window window = model.window();
  for (int y = 1; y <= std::min(window.height, terminal.rows()); ++y) {
    for (int x = 1; x <= std::min(window.width, terminal.columns()); ++x) {
      const Cell& known = model.at(x, y);
      if (!known.known() || known.kind == CellKind::WideRight) continue;
      // A wide glyph cut by the terminal's right edge is not shown there.
      if (known.kind == CellKind::WideLeft && x == terminal.columns()) continue;
      const VTermScreenCell shown = terminal.cell(x, y);
      // libvterm counts a cell two wide while the cell after it holds the
      // broken right half of a wide glyph of the user's (see above).
      const bool broken_half_after =
          x < window.width && !model.at(x + 1, y).known() && right_half(terminal.cell(x + 1, y));
      const int width = known.kind == CellKind::WideLeft ? 2 : 1;
      const bool same_glyph = shown.chars[0] == code_point(known.glyph()) &&
                              (shown.width == width || broken_half_after);
      const bool same_colours =
          VTERM_COLOR_IS_INDEXED(&shown.fg) &&
          shown.fg.indexed.idx == palette(known.attr & 7, known.attr & 8) &&
          VTERM_COLOR_IS_INDEXED(&shown.bg) &&
          shown.bg.indexed.idx == palette((known.attr >> 4) & 7, (known.attr & 0x80) != 0);
      if (!same_glyph || !same_colours)
        return "model cell " + std::to_string(x) + "," + std::to_string(y) + " " +
               std::string(known.glyph()) + " attr " + std::to_string(known.attr) + " shown as U+" +
               std::to_string(shown.chars[0]) + " width " + std::to_string(shown.width);
    }
  }
  return "";
}

// One program's output: its window model, the last frame, the renderer,
// for a terminal of the given size: the window's own (a whole terminal,
// whose scroll-back the user's lines go to) or another (a resized one).
class Output {
 public:
  Output(Window window, Position cursor, Window terminal)
      : model_(window, cursor, 0x07, GlyphMode::Utf8),
        shown_(window, model_.cells().user_rows()),
        frames_(window),
        rules_{terminal, Scrolling{terminal == window, true}} {}

  Placer& model() { return model_; }

  // Rows that left the window so far.
  int scrolled() const { return scrolled_; }

  std::string frame() {
    std::string bytes;
    const int scrolls = model_.take_scrolls();
    scrolled_ += scrolls;
    const Frame next = make_frame(shown_, model_.cells(), scrolls, model_.where(), rules_);
    frames_.render(next, bytes);
    return bytes;
  }

 private:
  Placer model_;
  Screen shown_;
  AnsiFrames frames_;
  FrameRules rules_;
  int scrolled_ = 0;
};

// Pieces of texts: letters, digits, wide glyphs, emoji, a combining mark,
// controls and escape sequences that must become stand-ins, broken UTF-8.
const std::vector<std::string> PIECES = {
    "a",
    "Col Dir - ",
    "123",
    " : ",
    "\xe4\xb8\xad",
    "\xe6\x96\x87\xe5\xad\x97",
    "\xf0\x9f\x98\x80",
    "e\xcc\x81",
    "\x1b[31m",
    "\n",
    "\r",
    "\a",
    "\b",
    "\x7f",
    "\xc2\x9b",
    "\xff",
    "\t",
    "Scanning--->/tmp/",
};

class Script {
 public:
  explicit Script(unsigned seed, Window window) : random_(seed), window_(window) {}

  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string text() {
    std::string bytes;
    if (number(0, 5) == 0) {
      // Long enough to wrap over rows and scroll.
      const int cells = number(window_.width, 3 * window_.width);
      for (int i = 0; i < cells; ++i) bytes += static_cast<char>('a' + i % 26);
      return bytes;
    }
    for (int pieces = number(1, 5); pieces > 0; --pieces) {
      bytes += PIECES[static_cast<std::size_t>(number(0, static_cast<int>(PIECES.size()) - 1))];
    }
    return bytes;
  }

  // One statement, applied to both models alike.
  void statement(Placer& first, Placer& second) {
    const int kind = number(0, 9);
    if (kind <= 2) {
      const std::string bytes = text();
      first.statement({bytes}, false);
      second.statement({bytes}, false);
    } else if (kind <= 4) {
      const std::string bytes = text();
      const int tally = number(-5, 2147483647);
      first.statement({bytes, tally}, true);
      second.statement({bytes, tally}, true);
    } else if (kind <= 6) {
      // GOTOXY, now and then outside the window.
      const int x = number(0, window_.width + 1);
      const int y = number(0, window_.height + 1);
      first.gotoxy(x, y);
      second.gotoxy(x, y);
    } else if (kind == 7) {
      first.clreol();
      second.clreol();
    } else {
      const int background = number(0, 7);
      const int colour = number(0, 255);
      for (Placer* model : {&first, &second}) {
        model->text_background(background);
        model->text_colour(colour);
      }
    }
  }

 private:
  std::mt19937 random_;
  Window window_;
};

// The user's text on row y, cut to a terminal's width: ASCII, then a wide
// glyph where it fits. Never more: a line that wrapped would scroll the
// terminal before the program starts.
std::string user_text(int y, int width) {
  std::string text =
      ("$ user line " + std::to_string(y)).substr(0, static_cast<std::size_t>(width));
  if (static_cast<int>(text.size()) + 3 <= width) text += " \xe5\xad\x97";
  return text;
}

// What the user had on the terminal before the program started: a line on
// every row above the cursor, and on the cursor's row up to the cursor (a
// wide glyph on the others); outside the window (a larger terminal)
// something on every row. The rows of the window below the cursor are
// blank. Returns the cursor.
Position fill_as_user(Emulator& terminal, unsigned seed, Window window) {
  std::mt19937 random(seed);
  const Position cursor{1 + static_cast<int>(random() % static_cast<unsigned>(window.width)),
                        1 + static_cast<int>(random() % static_cast<unsigned>(window.height))};
  std::string bytes;
  for (int y = 1; y <= terminal.rows(); ++y) {
    if (y < cursor.y || y > window.height) {
      bytes += "\x1b[" + std::to_string(y) + ";1H" + user_text(y, terminal.columns());
    } else if (terminal.columns() >= window.width + 2) {
      bytes += "\x1b[" + std::to_string(y) + ";" + std::to_string(window.width + 1) + "H>>";
    }
  }
  const std::string before_cursor = user_text(cursor.y, cursor.x - 1);
  bytes += "\x1b[" + std::to_string(cursor.y) + ";1H" + before_cursor;
  bytes += "\x1b[" + std::to_string(cursor.y) + ";" + std::to_string(cursor.x) + "H";
  terminal.feed(bytes);
  return cursor;
}

// The scroll-back holds no row but the user's rows that scrolled out
// (`scrolled` rows left the window in all); a whole terminal holds them all.
std::string history_difference(const Emulator& terminal, int user_rows, int scrolled, bool whole) {
  const std::size_t most = static_cast<std::size_t>(std::min(user_rows, scrolled));
  const std::size_t held = terminal.history().size();
  if (held == most || (held < most && !whole)) return "";
  return "the scroll-back holds " + std::to_string(held) +
         " rows; the user's rows that scrolled out are " + std::to_string(most);
}

struct Layout {
  Window window;
  Window terminal;
};

void run_script(unsigned seed, const Layout& layout) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", window " + std::to_string(layout.window.width) +
               "x" + std::to_string(layout.window.height) + ", terminal " +
               std::to_string(layout.terminal.width) + "x" +
               std::to_string(layout.terminal.height));
  Emulator each(layout.terminal.height, layout.terminal.width);
  Emulator framed(layout.terminal.height, layout.terminal.width);
  const Position cursor = fill_as_user(each, seed, layout.window);
  fill_as_user(framed, seed, layout.window);
  Output every_statement(layout.window, cursor, layout.terminal);
  Output random_points(layout.window, cursor, layout.terminal);
  Script script(seed, layout.window);
  // Statements until the next frame of the second stream: often one or a
  // few, now and then enough to scroll past the window's height.
  const std::vector<int> gaps = {1, 1, 2, 3, 5, 8, 40};
  int until_frame = 1;
  for (int step = 0; step < 240; ++step) {
    script.statement(every_statement.model(), random_points.model());
    each.feed(every_statement.frame());
    ASSERT_EQ(model_difference(every_statement.model().cells(), each), "") << "step " << step;
    if (--until_frame > 0) continue;
    until_frame =
        gaps[static_cast<std::size_t>(script.number(0, static_cast<int>(gaps.size()) - 1))];
    framed.feed(random_points.frame());
    ASSERT_EQ(difference(each, framed, every_statement.model().cells()), "") << "step " << step;
  }
  const int user_row_count = user_rows_at(cursor);
  const bool whole = layout.terminal == layout.window;
  EXPECT_EQ(history_difference(each, user_row_count, every_statement.scrolled(), whole), "");
  EXPECT_EQ(history_difference(framed, user_row_count, random_points.scrolled(), whole), "");
}

TEST(FramesInATerminalEmulator, ShowWhatDrawingEveryStatementAtOnceShows) {
  // Whole terminals, terminals grown and shrunk since the start.
  const std::vector<Layout> layouts = {
      {{80, 25}, {80, 25}}, {{80, 25}, {83, 28}}, {{100, 30}, {100, 30}},
      {{80, 20}, {80, 20}}, {{40, 10}, {43, 13}}, {{7, 4}, {7, 4}},
      {{1, 3}, {4, 6}},     {{80, 25}, {60, 12}}, {{20, 8}, {13, 1}},
  };
  for (unsigned seed = 1; seed <= 12; ++seed) {
    for (const Layout& layout : layouts) run_script(seed, layout);
  }
}

// The lines the user had on the terminal go to its scroll-back, in order,
// when the window scrolls them out; the program's own rows never do, however
// often its scanning line wraps past the bottom row.
TEST(FramesInATerminalEmulator, OnlyTheUsersLinesReachTheScrollBack) {
  Emulator terminal(5, 20);
  terminal.feed("first\r\nsecond\r\nthird\r\n");
  Output program({20, 5}, {1, 4}, {20, 5});
  for (int line = 0; line < 4; ++line) program.model().statement({"program"}, true);
  terminal.feed(program.frame());
  for (int entry = 0; entry < 30; ++entry) {
    program.model().gotoxy(1, 4);
    program.model().statement({std::string(45, static_cast<char>('a' + entry % 26))}, false);
    terminal.feed(program.frame());
  }
  std::vector<std::u32string> expected;
  for (const std::u32string line : {U"first", U"second", U"third"})
    expected.push_back(line + std::u32string(20 - line.size(), U'\0'));
  EXPECT_EQ(terminal.history(), expected);
  EXPECT_EQ(model_difference(program.model().cells(), terminal), "");
  EXPECT_EQ(terminal.cursor(), program.model().where());
}

// Where the terminal's row does not show the expected cells (in light grey
// on black) followed by cells the program never wrote (blank, in the
// terminal's own colours), or "".
std::string row_difference(const Emulator& terminal, const console_test::ExpectedRow& row) {
  int x = 1;
  for (const console_test::ExpectedCell& expected : row.cells) {
    const VTermScreenCell shown = terminal.cell(x, row.y);
    const bool grey_on_black = VTERM_COLOR_IS_INDEXED(&shown.fg) && shown.fg.indexed.idx == 7 &&
                               VTERM_COLOR_IS_INDEXED(&shown.bg) && shown.bg.indexed.idx == 0;
    const char32_t glyph = expected.glyph == " " ? 0 : code_point(expected.glyph);
    const bool blank = shown.chars[0] == 0 || shown.chars[0] == U' ';
    const bool same = expected.written
                          ? (glyph == 0 ? blank : shown.chars[0] == glyph) && grey_on_black
                          : blank && !grey_on_black;
    if (!same) return "cell " + std::to_string(x) + "," + std::to_string(row.y);
    x += expected.width;
  }
  for (; x <= terminal.columns(); ++x) {
    if (terminal.cell(x, row.y).chars[0] != 0)
      return "cell " + std::to_string(x) + "," + std::to_string(row.y) + " was never written";
  }
  return "";
}

TEST(FramesInATerminalEmulator, TheSharedPlacingCases) {
  for (const console_test::PlacingCase& c : console_test::placing_cases()) {
    SCOPED_TRACE(c.name);
    Emulator terminal(c.window.height, c.window.width);
    terminal.feed("\x1b[" + std::to_string(c.start.y) + ";" + std::to_string(c.start.x) + "H");
    Output program(c.window, c.start, c.window);
    console_test::OnAModel model(program.model());
    for (const std::string& operation : c.operations) {
      ASSERT_TRUE(console_test::perform(operation, model)) << operation;
    }
    terminal.feed(program.frame());
    for (const console_test::ExpectedRow& row : c.rows) {
      EXPECT_EQ(row_difference(terminal, row), "");
    }
    EXPECT_EQ(terminal.cursor(), c.cursor);
  }
}

}  // namespace
}  // namespace console
