// Program entry, where the layers meet: the platform's start-up, the console
// hooked to every stop and to the signals of job control and resizing, the
// console started, then the main sequence on a stack with room for a walk
// of any depth. The hooks come first: a stop while the console starts
// (while it waits for the terminal's answer with the terminal raw) gives
// the terminal back too.
#include "console/console.h"
#include "platform/runtime.h"
#include "sweep/sweep.h"

int main(int argc, char** argv) {
  platform::start(argc, argv);
  platform::on_stop({console::finish, console::finish_at_once});
  platform::on_terminal_events({console::stop_now, console::continued, console::resized});
  console::start();
  platform::run_program(sweep::MAIN_SEQUENCE);
}
