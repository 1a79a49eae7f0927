// Only Win32 code: start-up, the fault filter, the report's output and load
// base, the end of the process.
#include <windows.h>

#include <cstdint>
#include <new>

#include "platform/cmdline.h"
#include "platform/runtime.h"
#include "platform/runtime_internal.h"
#include "platform/text_win32.h"

// The program's own image header: the load base that report addresses are
// counted from, so they fit eight hexadecimal digits.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace platform {

namespace {

constexpr int kOutOfMemory = 203;
constexpr int kAccessViolation = 216;
constexpr int kStackOverflow = 202;

// The report of a fault is written on a stack of its own: after a stack
// overflow the faulting stack has no room left for it (Wine leaves the
// filter little more than one page, whatever guarantee is asked for).
constexpr SIZE_T kReportStack = 256 * 1024;
LPVOID report_fiber = nullptr;
int fault_number = 0;
const void* fault_address = nullptr;
char fault_module[MAX_PATH];

// Where a fault happened: an offset into the program, or into another
// module (a system library) followed by its name.
report::Location locate_fault(const void* address) {
  report::Location location;
  HMODULE module = nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module)) {
    location.address = static_cast<std::uint32_t>(at);
    location.module = "(no module)";
  } else if (module == reinterpret_cast<HMODULE>(&__ImageBase)) {
    location.address = detail::code_offset(address);
  } else {
    location.address = static_cast<std::uint32_t>(at - reinterpret_cast<std::uintptr_t>(module));
    const DWORD length = GetModuleFileNameA(module, fault_module, sizeof fault_module);
    const char* name = fault_module;
    for (DWORD i = 0; i < length; ++i) {
      if (fault_module[i] == '\\' || fault_module[i] == '/') name = fault_module + i + 1;
    }
    location.module = name;
  }
  return location;
}

// On the report's own stack: the module of the address is looked up here,
// not in the filter, which a stack overflow leaves almost no stack. The
// faulting code may have held any lock: only the hooks' at_once halves run.
void CALLBACK report_fault(LPVOID) {
  detail::run_stop_hooks_at_once();
  detail::report_and_end(fault_number, locate_fault(fault_address));
}

// Faults the program knows become run-time stops; any other exception is
// left to the system. The faulting instruction's own line has no routine
// name: no line table is read.
LONG WINAPI on_fault(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (report_fiber == nullptr ||
      (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_STACK_OVERFLOW)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  fault_number = code == EXCEPTION_STACK_OVERFLOW ? kStackOverflow : kAccessViolation;
  fault_address = exception->ExceptionRecord->ExceptionAddress;
  SwitchToFiber(report_fiber);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The thread becomes a fiber so that the filter can switch to the report's.
void install_fault_filter() {
  if (ConvertThreadToFiber(nullptr) != nullptr) {
    report_fiber = CreateFiber(kReportStack, report_fault, nullptr);
  }
  SetUnhandledExceptionFilter(on_fault);
}

[[noreturn]] void out_of_memory() {
  RUNERROR(kOutOfMemory);
}

}  // namespace

namespace detail {

std::uint32_t code_offset(const void* address) {
  const auto base = reinterpret_cast<std::uintptr_t>(&__ImageBase);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) - base);
}

bool output_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

void write_output(std::string_view line) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

void end_process(int status) {
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace detail

// The command line is split by the program's own rules, not the C
// library's. It is read in wide characters and kept in UTF-8, so a root
// named in any characters reaches the system unchanged; the rules only look
// at ASCII bytes, which UTF-8 never uses inside another character.
void start(int, char**) {
  detail::set_arguments(split_command_line(utf8(GetCommandLineW())));
  install_fault_filter();
  std::set_new_handler(out_of_memory);
}

// The main thread runs the program: the linker reserves it a stack large
// enough for the deepest path the system allows (--stack), committed only as
// it is used.
void run_program(void (*program)()) {
  program();
  ExitProcess(0);
}

}  // namespace platform
