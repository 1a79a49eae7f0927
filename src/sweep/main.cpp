// Program entry, where the layers meet: the platform's start-up, the console
// started and hooked to every stop, then the main sequence on a stack with
// room for a walk of any depth.
#include "console/console.h"
#include "platform/runtime.h"
#include "sweep/sweep.h"

int main(int argc, char** argv) {
  platform::start(argc, argv);
  console::start();
  platform::on_stop({console::finish, console::finish_at_once});
  platform::run_program(sweep::MAIN_SEQUENCE);
}
