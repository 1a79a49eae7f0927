// Only Win32 code: start-up, the fault filter, the report's output and load
// base, the end of the process.
#include <windows.h>

#include <cstddef>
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

// The report of a fault is written on a stack of its own, kept in the
// program's image, so nothing can fail to provide it: after a stack
// overflow the faulting stack has no room left (Wine leaves the handler
// about one page, whatever guarantee is asked for). The faulting thread is
// resumed on it.
constexpr std::size_t kReportStack = 256 * 1024;
alignas(16) unsigned char report_stack[kReportStack];
// Room the system keeps for the stack overflow's own handling on the
// faulting stack, before the handler moves to the report's.
constexpr ULONG kStackGuarantee = 64 * 1024;
// Set once a fault is being reported: a fault in the report itself is left
// to the system.
volatile LONG fault_number = 0;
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

// On the report's own stack, where the faulting thread resumes: the
// module of the address is looked up here, not in the handler. The faulting
// code may have held any lock: only the hooks' at_once halves run.
[[noreturn]] void report_fault() {
  detail::run_stop_hooks_at_once();
  detail::report_and_end(static_cast<int>(fault_number), locate_fault(fault_address));
}

// Resumes the faulting thread in report_fault on the report's stack, as if
// report_fault had been called there: the return address's slot below a
// 16-byte boundary, with the 32 bytes above it that a callee may use.
LONG resume_on_report_stack(EXCEPTION_POINTERS* exception, int number) {
  if (InterlockedCompareExchange(&fault_number, number, 0) != 0) return EXCEPTION_CONTINUE_SEARCH;
  fault_address = exception->ExceptionRecord->ExceptionAddress;
  const auto top = reinterpret_cast<std::uintptr_t>(report_stack + kReportStack);
  CONTEXT& context = *exception->ContextRecord;
  context.Rsp = ((top - 64) & ~std::uintptr_t{15}) - 8;
  context.Rip = reinterpret_cast<std::uintptr_t>(&report_fault);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// A stack overflow is a stop wherever it happens, so it is taken first,
// before any frame's handler is looked for.
LONG WINAPI on_stack_overflow(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  return resume_on_report_stack(exception, kStackOverflow);
}

// An access violation no one handled becomes stop 216; any other exception
// is left to the system. The faulting instruction's own line has no routine
// name: no line table is read.
LONG WINAPI on_fault(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (code == EXCEPTION_STACK_OVERFLOW) return resume_on_report_stack(exception, kStackOverflow);
  if (code != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  return resume_on_report_stack(exception, kAccessViolation);
}

// On the thread that runs the program: the guarantee is the calling
// thread's. The report's stack switch assumes x86-64 (the only Windows
// build).
void install_fault_handlers() {
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  AddVectoredExceptionHandler(1, on_stack_overflow);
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
  install_fault_handlers();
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
