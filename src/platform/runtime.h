// Process start-up and end: the command line, the run-time stop with its
// report, and the routine frames the report's location lines are read from.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

namespace platform {

// Start-up, before the main sequence's first statement: installs the fault
// handlers (access violation 216, stack overflow 202), the out-of-memory
// stop (203) and, where the system has signals, the handler of every signal
// that ends or stops the process; raises the descriptor limit and takes the
// command line.
void start(int argc, char** argv);

// What must be done before the process ends, registered by whoever needs it
// (the console gives the terminal back): `orderly` runs at HALT and at a
// run-time stop before its report; `at_once` runs instead in a fault
// handler, in the handler of a signal that ends the process, and at a stop
// that comes while the orderly halves run (memory running out again in
// one). at_once must be async-signal-safe, and may be called a second time
// after a fault inside it: it then goes on from where the fault came.
// Neither half may wait for another thread. Hooks run in the reverse order
// of their registration.
struct StopHook {
  void (*orderly)();
  void (*at_once)();
};
void on_stop(StopHook hook);

// What the platform's signal handlers report besides the stops, to whoever
// registered (the console); each is called from a signal handler and must
// be async-signal-safe. Where the system has no such signals nothing calls
// them.
struct TerminalEvents {
  // Ctrl+Z: true when the process may stop now. False keeps it running;
  // the registrant stops it later by raising the signal again once it
  // answers true.
  bool (*stop_now)();
  // The process continues after a stop.
  void (*continued)();
  // The terminal's size changed.
  void (*resized)();
};
void on_terminal_events(TerminalEvents events);

// Runs the program (the main sequence, which ends the process itself) with
// room on its stack for a walk of any depth. On POSIX it runs on a thread of
// its own whose large stack is committed only as it is used; the calling
// thread only waits, with every signal blocked, so that signals reach the
// program's thread.
[[noreturn]] void run_program(void (*program)());

// Number of arguments after the program's name; -1 for a completely empty
// command line.
int PARAMCOUNT();
// Argument i (1 for the first after the program's name), or "" when absent.
std::string PARAMSTR(int i);

// The normal end: runs the stop hooks and ends the process with status.
[[noreturn]] void HALT(int status);

// A run-time stop: runs the stop hooks, writes the report
// ("Runtime error N at $XXXXXXXX", location lines, an empty line) to standard
// output directly and ends the process with status N modulo 256.
[[noreturn]] void RUNERROR(int number,
                           std::source_location where = std::source_location::current());

// A run-time stop that an operation detects on behalf of its caller: the
// report names the caller's line (where) and its return address there.
[[noreturn]] void RUNERROR(int number, std::source_location where, const void* address);

// The check made after an operation with error checking on: when an I/O
// error is pending, it is reset and the program stops with its number.
void CHECK_IO(std::source_location where = std::source_location::current());

// x := x + by, stopping with 215 when the sum would pass the 32-bit range.
void INC(std::int32_t& x, std::int32_t by = 1,
         std::source_location where = std::source_location::current());
// a + b, stopping with 215 when the sum would pass the 32-bit range.
std::int32_t CHECKED_ADD(std::int32_t a, std::int32_t b,
                         std::source_location where = std::source_location::current());

// One routine of the call chain, for the report's location lines. A routine
// declares one on entry:
//   platform::Routine routine("FINDDEL", caller);
// where caller is a std::source_location default argument of the routine,
// so the report can name the line each caller stands on.
class Routine {
 public:
  explicit Routine(const char* name, std::source_location caller = std::source_location::current(),
                   const void* return_address = __builtin_return_address(0));
  ~Routine();
  Routine(const Routine&) = delete;
  Routine& operator=(const Routine&) = delete;

  const char* name() const { return name_; }
  const std::source_location& caller() const { return caller_; }
  const void* return_address() const { return return_address_; }
  const Routine* outer() const { return outer_; }

 private:
  const char* name_;
  std::source_location caller_;
  const void* return_address_;
  Routine* outer_;
};

}  // namespace platform
