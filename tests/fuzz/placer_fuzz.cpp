// Fuzz target: the window model driven by any sequence of operations, with
// frames made after some of them, for a terminal of any size that scrolls
// either way. The cursor always stays inside the window; every frame's
// changes are whole glyphs of known cells inside the terminal; and a
// terminal that took every frame (its rows scrolled, the changed cells
// copied) holds, inside its size, exactly the model's known cells and
// nothing where the model knows nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/frame.h"
#include "console/placer.h"
#include "fuzz_check.h"

namespace {

using console::Cell;
using console::CellKind;
using console::Screen;
using console::Window;

bool inside(const Window& window, int x, int y) {
  return x >= 1 && x <= window.width && y >= 1 && y <= window.height;
}

// Reads the operations' arguments from the input, 0 once it is used up.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A coordinate, out of the window now and then.
  int coordinate() { return static_cast<int>(byte()) - 8; }
  std::string text() {
    std::string bytes;
    for (std::size_t length = byte() % 48; length > 0 && more(); --length) {
      bytes += static_cast<char>(byte());
    }
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void operate(std::uint8_t operation, console::Placer& placer, Input& input) {
  switch (operation % 8) {
    case 0: {
      const int x = input.coordinate();
      placer.gotoxy(x, input.coordinate());
      break;
    }
    case 1:
      placer.clreol();
      break;
    case 2:
    case 3: {
      const std::string text = input.text();
      const auto number = static_cast<std::int32_t>(input.byte() * 0x01010101u);
      placer.statement({text, number}, input.byte() % 2 == 0);
      break;
    }
    case 4:
      for (int line_ends = input.byte() % 4; line_ends >= 0; --line_ends)
        placer.statement({}, true);
      break;
    case 5:
      placer.place_text(input.text());
      break;
    case 6:
      placer.text_background(input.byte());
      break;
    default:
      placer.text_colour(input.byte());
      break;
  }
}

void check_span(const Screen& model, const console::Span& span, const Window& visible) {
  const Window window = model.window();
  FUZZ_CHECK(span.x_from <= span.x_to && inside(window, span.x_from, span.y) &&
             inside(window, span.x_to, span.y) && inside(visible, span.x_to, span.y));
  if (span.erased) {
    for (int x = span.x_from; x <= span.x_to; ++x) {
      const bool cut = x == visible.width && model.at(x, span.y).kind == CellKind::WideLeft;
      FUZZ_CHECK(!model.at(x, span.y).known() || cut);
    }
    return;
  }
  FUZZ_CHECK(model.at(span.x_from, span.y).kind != CellKind::WideRight);
  FUZZ_CHECK(model.at(span.x_to, span.y).kind != CellKind::WideLeft);
  for (int x = span.x_from; x <= span.x_to; ++x) FUZZ_CHECK(model.at(x, span.y).known());
}

// What a terminal does with the frame. Cells erased in the terminal's own
// colours count as unknown: the program never wrote there.
void take_frame(Screen& terminal, const console::Frame& frame) {
  terminal.scroll_up(frame.repainted ? frame.user_rows_scrolled : frame.scrolled, std::nullopt);
  for (const console::Span& span : frame.changed) {
    check_span(*frame.cells, span, frame.visible);
    if (span.erased) {
      terminal.forget_cells(span.x_from, span.x_to, span.y);
      continue;
    }
    for (int x = span.x_from; x <= span.x_to; ++x) {
      const Cell& cell = frame.cells->at(x, span.y);
      if (cell.kind == CellKind::WideRight) continue;
      terminal.put(x, span.y, cell.glyph(), cell.kind == CellKind::WideLeft ? 2 : 1, cell.attr);
    }
  }
}

void check_terminal(const Screen& terminal, const Screen& model, const Window& visible) {
  const Window window = model.window();
  for (int y = 1; y <= window.height; ++y) {
    for (int x = 1; x <= window.width; ++x) {
      const Cell shown = terminal.at(x, y);
      if (!inside(visible, x, y)) {
        FUZZ_CHECK(!shown.known());
      } else if (model.at(x, y).kind == CellKind::WideLeft && x == visible.width) {
        FUZZ_CHECK(!shown.known());
      } else {
        FUZZ_CHECK(shown == model.at(x, y));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const Window window{1 + input.byte() % 120, 1 + input.byte() % 40};
  const auto mode =
      input.byte() % 2 == 0 ? console::GlyphMode::Utf8 : console::GlyphMode::SingleByte;
  const console::Position start{1 + input.byte() % window.width, 1 + input.byte() % window.height};
  console::Placer placer(window, start, 7, mode);
  const std::uint8_t terminal_kind = input.byte();
  const Window visible = (terminal_kind & 1) != 0 ? window
                                                  : Window{1 + input.byte() % window.width,
                                                           1 + input.byte() % window.height};
  const console::FrameRules rules{
      visible, console::Scrolling{(terminal_kind & 2) != 0, (terminal_kind & 4) != 0}, 6};
  Screen shown(window, placer.cells().user_rows());
  Screen terminal(window, placer.cells().user_rows());
  while (input.more()) {
    const std::uint8_t operation = input.byte();
    operate(operation, placer, input);
    FUZZ_CHECK(inside(window, placer.where().x, placer.where().y));
    if ((operation & 0x80) != 0 || !input.more()) {
      const console::Frame frame =
          console::make_frame(shown, placer.cells(), placer.take_scrolls(), placer.where(), rules);
      FUZZ_CHECK(inside(visible, frame.cursor.x, frame.cursor.y));
      take_frame(terminal, frame);
      check_terminal(terminal, placer.cells(), visible);
    }
  }
  return 0;
}
