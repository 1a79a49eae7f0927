// The placing rules' edge cases of placing_cases.txt, read for the C++
// tests (the window model, its frames in libvterm); the end-to-end tests
// read the same file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console/screen.h"

namespace console_test {

// A cell of an expected row: a glyph the program put there (a space when
// it blanked the cell), or nothing when it never wrote there.
struct ExpectedCell {
  std::string glyph;
  bool written = false;
  int width = 1;
};

struct ExpectedRow {
  int y = 0;
  // From column 1 on; the program never wrote the cells after them.
  std::vector<ExpectedCell> cells;
};

struct PlacingCase {
  std::string name;
  console::Window window;
  console::Position start;
  std::vector<std::string> operations;
  std::vector<ExpectedRow> rows;
  console::Position cursor;
  std::optional<int> scrolls;
};

std::vector<PlacingCase> placing_cases();

// The row as Screen::row shows it: glyphs, "." where nothing was written.
std::string shown_as_model_row(const ExpectedRow& row, int width);

}  // namespace console_test
