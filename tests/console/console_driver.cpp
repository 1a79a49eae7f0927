// Drives the console for the end-to-end tests: starts it as the program
// does (on the platform's start-up, hooked to its stops and signals),
// performs the operations named by the arguments in order, and ends. It
// shows everything, key codes included, through the console only.
//
//   the placing operations of operations.h (goto=X,Y, write=TEXT, ...)
//   readkey           READKEY once, shown as the line "R:code"
//   keys=N            N key presses, each shown as "K:code" or "K:0,code"
//   pressed           KEYPRESSED, shown as "P:1" or "P:0"
//   attr              TEXTATTR, shown as "A:attr"
//   sleep=MS          waits MS milliseconds
//   ready             the line "READY", to tell that start-up is over
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "console/console.h"
#include "operations.h"
#include "platform/runtime.h"

namespace {

class OnTheConsole final : public console_test::Operations {
 public:
  void text_background(int background) override { console::TEXTBACKGROUND(background); }
  void text_colour(int colour) override { console::TEXTCOLOR(colour); }
  void gotoxy(int x, int y) override { console::GOTOXY(x, y); }
  void clreol() override { console::CLREOL(); }
  void text(std::string_view bytes, bool line_end) override {
    if (line_end) {
      console::WRITELN({bytes});
    } else {
      console::WRITE({bytes});
    }
  }
  void number(std::int32_t number) override { console::WRITE({number}); }
};

void show_key_presses(int presses) {
  for (int i = 0; i < presses; ++i) {
    const std::uint8_t code = console::READKEY();
    if (code == 0) {
      console::WRITELN({"K:0,", std::int32_t{console::READKEY()}});
    } else {
      console::WRITELN({"K:", std::int32_t{code}});
    }
  }
}

// False for an operation the driver does not know.
bool perform(std::string_view operation) {
  OnTheConsole console;
  if (console_test::perform(operation, console)) return true;
  const std::size_t equals = operation.find('=');
  const std::string_view name = operation.substr(0, equals);
  const std::string argument(equals == std::string_view::npos ? "" : operation.substr(equals + 1));
  if (name == "readkey") {
    console::WRITELN({"R:", std::int32_t{console::READKEY()}});
  } else if (name == "keys") {
    show_key_presses(std::stoi(argument));
  } else if (name == "pressed") {
    console::WRITELN({"P:", console::KEYPRESSED() ? "1" : "0"});
  } else if (name == "attr") {
    console::WRITELN({"A:", std::int32_t{console::TEXTATTR()}});
  } else if (name == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
  } else if (name == "ready") {
    console::WRITELN({"READY"});
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::start(argc, argv);
  platform::on_stop({console::finish, console::finish_at_once});
  platform::on_terminal_events({console::stop_now, console::continued, console::resized});
  console::start();
  int status = 0;
  for (int i = 1; i < argc && status == 0; ++i) {
    if (!perform(argv[i])) {
      std::fprintf(stderr, "console_driver: unknown operation %s\n", argv[i]);
      status = 2;
    }
  }
  console::finish();
  return status;
}
