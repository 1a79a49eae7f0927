// The console operations tests name in text: on the console driver's
// command line and in the shared placing cases (placing_cases.txt).
//
//   bg=N  fg=N        TEXTBACKGROUND(N), TEXTCOLOR(N)
//   goto=X,Y          GOTOXY(X, Y)
//   clreol            CLREOL
//   write=TEXT        a write statement of TEXT (escapes: \e \n \r \t \\ \xHH)
//   writeln=TEXT      a write-line statement of TEXT; "writeln" alone: empty
//   letters=N         a write statement of N letters "abc...zabc..."
//   number=N          a write statement of the number N
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/placer.h"

namespace console_test {

// What the operations are performed on: the console, or a window model.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual void text_background(int background) = 0;
  virtual void text_colour(int colour) = 0;
  virtual void gotoxy(int x, int y) = 0;
  virtual void clreol() = 0;
  virtual void text(std::string_view bytes, bool line_end) = 0;
  virtual void number(std::int32_t number) = 0;
};

// The operations on a window model.
class OnAModel final : public Operations {
 public:
  explicit OnAModel(console::Placer& placer) : placer_(placer) {}
  void text_background(int background) override { placer_.text_background(background); }
  void text_colour(int colour) override { placer_.text_colour(colour); }
  void gotoxy(int x, int y) override { placer_.gotoxy(x, y); }
  void clreol() override { placer_.clreol(); }
  void text(std::string_view bytes, bool line_end) override {
    placer_.statement({bytes}, line_end);
  }
  void number(std::int32_t number) override { placer_.statement({number}, false); }

 private:
  console::Placer& placer_;
};

// Performs one operation; false when it is none of the above.
bool perform(std::string_view operation, Operations& on);

std::string unescaped(std::string_view text);
// "abc...zabc...", so every cell tells where it came from.
std::string letters(int count);

}  // namespace console_test
