// Runs one piece of the Windows run-time for the tests under Wine, after
// the program's own start-up, on a stack as large as the program's:
//   wine_driver access-violation   a write through a null pointer: stop 216
//   wine_driver stack-overflow     a recursion without end, each level a
//                                  routine of the report's chain: stop 202
#include <source_location>
#include <string>

#include "platform/runtime.h"

namespace {

// Read through volatiles, so the compiler cannot see the fault coming.
int* volatile nowhere = nullptr;
volatile int never = -1;

void access_violation() {
  *nowhere = 1;
}

// A level takes a little more stack than a level of the walk (about 670
// bytes), and is one routine more in the report's chain, as a walk's is.
[[gnu::noinline]] int descend(int depth,
                              std::source_location caller = std::source_location::current()) {
  platform::Routine routine("DESCEND", caller);
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == never) return 0;
  return descend(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  platform::start(argc, argv);
  platform::Routine routine("main");
  const std::string what = platform::PARAMSTR(1);
  if (what == "access-violation") access_violation();
  if (what == "stack-overflow") descend(0);
  platform::HALT(0);
}
