// The run-time shared by every platform: arguments, overflow-checked
// arithmetic, the I/O check, routine frames and the run-time stop.
#include "platform/runtime.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <utility>

#include "platform/files.h"
#include "platform/runtime_internal.h"

namespace platform {

namespace {

std::vector<std::string> program_arguments;

// The innermost routine that is running; the report's location lines are
// read from this chain.
Routine* innermost_routine = nullptr;

constexpr std::size_t kCallersOnTerminal = 9;
constexpr std::size_t kCallersOtherwise = 257;
constexpr int kArithmeticOverflow = 215;

// Few ever register; a fixed table is safe to read from a fault handler.
constexpr std::size_t kMaxStopHooks = 4;
std::array<StopHook, kMaxStopHooks> stop_hooks{};
volatile std::sig_atomic_t stop_hook_count = 0;
volatile std::sig_atomic_t orderly_hooks_began = 0;
// The at_once half to call next, counted from 1; -1 before the first call.
volatile std::sig_atomic_t next_at_once_hook = -1;

TerminalEvents terminal_events_registered{};

// A stop that comes while the orderly halves run (one of them ran out of
// memory again, drawing the last frame) cannot trust them to finish: the
// at_once halves, which need nothing, run instead, so the terminal is still
// given back before the report.
void run_stop_hooks() {
  if (orderly_hooks_began != 0) {
    detail::run_stop_hooks_at_once();
    return;
  }
  orderly_hooks_began = 1;
  for (auto i = static_cast<std::size_t>(stop_hook_count); i > 0; --i) stop_hooks[i - 1].orderly();
}

// The run-time stop proper: the hooks run (the console draws its last frame
// and is given back), then the report and the end.
[[noreturn]] void stop(int number, const std::source_location& where, const void* address) {
  run_stop_hooks();
  report::Location own;
  own.address = detail::code_offset(address);
  if (innermost_routine != nullptr) {
    own.name = innermost_routine->name();
    own.line = where.line();
    own.file = where.file_name();
  }
  detail::report_and_end(number, own);
}

}  // namespace

void on_stop(StopHook hook) {
  if (static_cast<std::size_t>(stop_hook_count) == kMaxStopHooks) std::abort();
  stop_hooks[static_cast<std::size_t>(stop_hook_count)] = hook;
  stop_hook_count = stop_hook_count + 1;
}

void on_terminal_events(TerminalEvents events) {
  terminal_events_registered = events;
}

namespace detail {

void run_stop_hooks_at_once() {
  if (next_at_once_hook < 0) next_at_once_hook = stop_hook_count;
  while (next_at_once_hook > 0) {
    const int hook = next_at_once_hook - 1;
    stop_hooks[static_cast<std::size_t>(hook)].at_once();
    next_at_once_hook = hook;
  }
}

const TerminalEvents& terminal_events() {
  return terminal_events_registered;
}

void stop_at(int number, const report::Location& where) {
  run_stop_hooks();
  report_and_end(number, where);
}

void set_arguments(std::vector<std::string> arguments) {
  program_arguments = std::move(arguments);
}

void write_report_of(int number, const report::Location& stop_location) {
  std::array<report::Location, kCallersOtherwise> callers;
  const std::size_t cap = output_is_terminal() ? kCallersOnTerminal : kCallersOtherwise;
  std::size_t count = 0;
  // Each frame names the routine that called it, on the line it stands on;
  // the main sequence has no caller of its own.
  for (const Routine* frame = innermost_routine;
       frame != nullptr && frame->outer() != nullptr && count < cap; frame = frame->outer()) {
    callers[count++] = {code_offset(frame->return_address()), frame->outer()->name(),
                        frame->caller().line(), frame->caller().file_name()};
  }
  report::write_report(number, stop_location, {callers.data(), count}, write_output);
}

void report_and_end(int number, const report::Location& stop_location) {
  write_report_of(number, stop_location);
  end_process(number % 256);
}

}  // namespace detail

Routine::Routine(const char* name, std::source_location caller, const void* return_address)
    : name_(name), caller_(caller), return_address_(return_address), outer_(innermost_routine) {
  innermost_routine = this;
}

Routine::~Routine() {
  innermost_routine = outer_;
}

int PARAMCOUNT() {
  return static_cast<int>(program_arguments.size()) - 1;
}

std::string PARAMSTR(int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= program_arguments.size()) return {};
  return program_arguments[static_cast<std::size_t>(i)];
}

void HALT(int status) {
  run_stop_hooks();
  std::exit(status);
}

// The checks below are never inlined, so the address a stop reports is the
// one in the routine that made the check.
[[gnu::noinline]] void RUNERROR(int number, std::source_location where) {
  stop(number, where, __builtin_return_address(0));
}

void RUNERROR(int number, std::source_location where, const void* address) {
  stop(number, where, address);
}

[[gnu::noinline]] void CHECK_IO(std::source_location where) {
  if (INOUTRES != 0) stop(IORESULT(), where, __builtin_return_address(0));
}

[[gnu::noinline]] void INC(std::int32_t& x, std::int32_t by, std::source_location where) {
  std::int32_t sum = 0;
  if (__builtin_add_overflow(x, by, &sum))
    stop(kArithmeticOverflow, where, __builtin_return_address(0));
  x = sum;
}

[[gnu::noinline]] std::int32_t CHECKED_ADD(std::int32_t a, std::int32_t b,
                                           std::source_location where) {
  std::int32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    stop(kArithmeticOverflow, where, __builtin_return_address(0));
  return sum;
}

}  // namespace platform
