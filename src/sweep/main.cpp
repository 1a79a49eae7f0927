// Program entry: the platform's start-up, then the main sequence on a stack
// with room for a walk of any depth.
#include "platform/runtime.h"
#include "sweep/sweep.h"

int main(int argc, char** argv) {
  platform::start(argc, argv);
  platform::run_program(sweep::MAIN_SEQUENCE);
}
