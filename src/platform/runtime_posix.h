// Only POSIX code: what the POSIX run-time gives the rest of the POSIX
// platform layer.
#pragma once

namespace platform {

// On the calling thread (a helper that may give its work up), memory that
// cannot be obtained throws std::bad_alloc instead of stopping the program
// with 203: a run-time stop is the program thread's, whose console it gives
// back. Every thread but the program's (and the main thread before it)
// does so anyway; the call says so where the thread starts.
void let_this_thread_fail_allocations();

}  // namespace platform
