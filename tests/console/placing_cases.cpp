// Reads placing_cases.txt.
#include "placing_cases.h"

#include <fstream>
#include <stdexcept>

#include "console/glyphs.h"
#include "operations.h"

namespace console_test {

namespace {

using console::Position;
using console::Window;

std::pair<int, int> two_numbers(const std::string& text, char between) {
  const std::size_t at = text.find(between);
  // "80x25" split at 'x' gives {80, 25}.
  return {std::stoi(text.substr(0, at)), std::stoi(text.substr(at + 1))};
}

// Each glyph becomes one expected cell with its own width, so a wide glyph is a single entry of
// width 2.
void add_text(std::vector<ExpectedCell>& cells, const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const console::Glyph glyph = console::first_glyph(rest, console::GlyphMode::Utf8);
    cells.push_back({std::string(glyph.text), true, glyph.cells});
    rest.remove_prefix(glyph.consumed);
  }
}

// {letters:A:B}, {spaces:N}, {unwritten:N}
void add_piece(std::vector<ExpectedCell>& cells, const std::string& piece) {
  // "letters:2:5" gives letters(5) from index 2, that is "cde". "spaces:N" gives N written blanks,
  // and any other kind gives N unwritten cells, all one cell wide.
  const std::size_t colon = piece.find(':');
  const std::string kind = piece.substr(0, colon);
  const std::string numbers = piece.substr(colon + 1);
  if (kind == "letters") {
    const auto [from, to] = two_numbers(numbers, ':');
    add_text(cells, letters(to).substr(static_cast<std::size_t>(from)));
    return;
  }
  const int count = std::stoi(numbers);
  for (int i = 0; i < count; ++i) cells.push_back({" ", kind == "spaces", 1});
}

std::vector<ExpectedCell> expected_cells(const std::string& text) {
  std::vector<ExpectedCell> cells;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t brace = text.find('{', at);
    // With no '{' left, brace is npos and substr takes the rest of the text; the loop then stops.
    add_text(cells, unescaped(text.substr(at, brace - at)));
    if (brace == std::string::npos) break;
    const std::size_t close = text.find('}', brace);
    add_piece(cells, text.substr(brace + 1, close - brace - 1));
    // Scanning resumes after the '}' of the piece just added.
    at = close + 1;
  }
  return cells;
}

void read_line(const std::string& line, std::vector<PlacingCase>& cases) {
  const std::size_t colon = line.find(": ");
  // A line without ": " keys on the text before its first ':' (or the whole line) and has an empty
  // value.
  const std::string key = line.substr(0, colon == std::string::npos ? line.find(':') : colon);
  const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
  if (key == "case") {
    cases.push_back(PlacingCase{value, Window{}, Position{}, {}, {}, Position{}, std::nullopt});
    return;
  }
  // Every key other than "case" changes the last case read, so a "case" line must come first.
  PlacingCase& last = cases.back();
  if (key == "window") {
    const auto [width, height] = two_numbers(value, 'x');
    last.window = Window{width, height};
  } else if (key == "start") {
    const auto [x, y] = two_numbers(value, ',');
    last.start = Position{x, y};
  } else if (key == "do") {
    last.operations.push_back(value);
  } else if (key.starts_with("row ")) {
    // "row 3" gives y = 3.
    last.rows.push_back({std::stoi(key.substr(4)), expected_cells(value)});
  } else if (key == "cursor") {
    const auto [x, y] = two_numbers(value, ',');
    last.cursor = Position{x, y};
  } else if (key == "scrolls") {
    last.scrolls = std::stoi(value);
  } else {
    // An unknown key throws, so a mistyped line cannot be silently ignored.
    throw std::runtime_error("placing_cases.txt: " + line);
  }
}

}  // namespace

std::vector<PlacingCase> placing_cases() {
  std::ifstream file(PLACING_CASES_FILE);
  if (!file) throw std::runtime_error("cannot read " PLACING_CASES_FILE);
  std::vector<PlacingCase> cases;
  for (std::string line; std::getline(file, line);) {
    // Blank lines and lines starting with '#' are skipped.
    if (!line.empty() && line[0] != '#') read_line(line, cases);
  }
  return cases;
}

std::string shown_as_model_row(const ExpectedRow& row, int width) {
  std::string text;
  int cells = 0;
  for (const ExpectedCell& cell : row.cells) {
    text += cell.written ? cell.glyph : ".";
    cells += cell.width;
  }
  // Cells are counted by width, so a wide glyph adds one string but two cells. For width 10 and
  // "ab", the result is "ab" followed by eight dots.
  return text + std::string(static_cast<std::size_t>(width - cells), '.');
}

}  // namespace console_test
