// What the portable run-time (runtime.cpp) and each platform's half
// (runtime_<platform>.cpp) give each other.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/report.h"
#include "platform/runtime.h"

namespace platform::detail {

// ---- Given by the portable half ----

// The arguments as the platform delivers them, the program's name first.
void set_arguments(std::vector<std::string> arguments);

// Runs the registered stop hooks' at_once halves; async-signal-safe. Called
// again after a fault inside one of them, it calls that one again (which
// goes on past the step that faulted) and then the rest.
void run_stop_hooks_at_once();

// What was registered with on_terminal_events (null members when nothing).
const TerminalEvents& terminal_events();

// A run-time stop whose location is known (no line of the program's): the
// hooks run, then the report and the end.
[[noreturn]] void stop_at(int number, const report::Location& where);

// Writes the report of a stop whose own location is known. Safe in a fault
// handler.
void write_report_of(int number, const report::Location& stop);
// The same, then ends the process with number modulo 256.
[[noreturn]] void report_and_end(int number, const report::Location& stop);

// ---- Given by each platform ----

// A code address as an offset from the program's load base.
std::uint32_t code_offset(const void* address);
// Whether standard output is a terminal (fewer caller lines then).
bool output_is_terminal();
// Writes one report line to standard output at once. Safe in a fault
// handler.
void write_output(std::string_view line);
// Ends the process with status; nothing more is written or flushed.
[[noreturn]] void end_process(int status);

}  // namespace platform::detail
