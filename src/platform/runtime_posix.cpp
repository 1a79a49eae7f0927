// Only POSIX (Linux) code: start-up, the program's own thread and its
// stack, every signal handler of the process (faults, the signals that end
// or stop it, SIGCONT and SIGWINCH, which are passed on to what was
// registered), the report's output and load base, the end of the process.
#include "platform/runtime_posix.h"

#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/runtime.h"
#include "platform/runtime_internal.h"

// The program's own ELF header: the load base that report addresses are
// counted from, so they fit eight hexadecimal digits.
extern "C" const char __ehdr_start;

namespace platform {

namespace {

constexpr int kOutOfMemory = 203;
constexpr int kAccessViolation = 216;
constexpr int kStackOverflow = 202;

// The program runs on a thread of its own whose stack is reserved whole and
// committed page by page as the walk goes deeper: a level of the walk takes
// well under a kilobyte of it, so 1 GiB holds far more than 100,000 levels
// while memory follows the depth really walked. Where the system refuses so
// much address space (ulimit -v), half as much is asked for, down to what
// the main thread would have had; below that the main thread runs it.
constexpr std::size_t kLargestStack = std::size_t{1} << 30;
constexpr std::size_t kSmallestStack = std::size_t{8} << 20;
// Never mapped, below the program thread's stack: an overflow faults there.
constexpr std::size_t kStackGuard = std::size_t{1} << 20;
// Faults this far below a stack are a stack overflow: the guard above, or
// the kernel's guard gap below the main thread's growing stack, and a
// little more for a frame that reaches past it.
constexpr std::uintptr_t kStackGuardReach = kStackGuard + 64 * 1024;

// The fault handler runs here, since a stack overflow leaves no room on the
// stack itself.
alignas(16) char fault_stack[64 * 1024];

// The stack of the thread that runs the program, [low, high).
std::uintptr_t stack_low = 0;
std::uintptr_t stack_high = 0;

void (*the_program)() = nullptr;
// The signal mask the program thread takes: the one the process started
// with, while the main thread, which only waits, blocks every signal.
sigset_t program_signals;

// The modules loaded at start-up, read then so that a fault handler can
// tell, without taking a lock, which one an address lies in.
struct Module {
  std::uintptr_t base = 0;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  const char* name = "";  // "" for the program itself
};
std::array<Module, 64> modules;
std::size_t module_count = 0;

// Deep trees hold one open directory per level.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int note_module(dl_phdr_info* info, std::size_t, void*) {
  if (module_count == modules.size()) return 1;
  Module module;
  module.base = info->dlpi_addr;
  module.low = UINTPTR_MAX;
  const char* slash = std::strrchr(info->dlpi_name, '/');
  module.name = slash != nullptr ? slash + 1 : info->dlpi_name;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    module.low = std::min(module.low, module.base + segment.p_vaddr);
    module.high = std::max(module.high, module.base + segment.p_vaddr + segment.p_memsz);
  }
  modules[module_count++] = module;
  return 0;
}

// Where a code address lies: an offset into the program, or into another
// module followed by its name.
report::Location locate(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  report::Location location;
  for (std::size_t i = 0; i < module_count; ++i) {
    const Module& module = modules[i];
    if (at < module.low || at >= module.high) continue;
    if (*module.name == '\0') {
      location.address = detail::code_offset(address);
    } else {
      location.address = static_cast<std::uint32_t>(at - module.base);
      location.module = module.name;
    }
    return location;
  }
  location.address = static_cast<std::uint32_t>(at);
  location.module = "(no module)";
  return location;
}

void note_stack_of_this_thread() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &lowest, &size) == 0) {
    stack_low = reinterpret_cast<std::uintptr_t>(lowest);
    stack_high = stack_low + size;
  }
  pthread_attr_destroy(&attributes);
}

// The fault handler of this thread runs on the fault stack.
void prepare_this_thread_for_faults() {
  note_stack_of_this_thread();
  stack_t alternate{};
  alternate.ss_sp = fault_stack;
  alternate.ss_size = sizeof fault_stack;
  sigaltstack(&alternate, nullptr);
}

// A fault on the stack itself (the main thread's stack could not grow
// there, under ulimit -v) or just below it (the guard) is a stack overflow.
bool is_stack_overflow(const void* fault_address) {
  const auto address = reinterpret_cast<std::uintptr_t>(fault_address);
  return stack_high != 0 && address < stack_high && address + kStackGuardReach >= stack_low;
}

const void* faulting_instruction(const void* context) {
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(machine->gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(machine->pc);
#else
  static_cast<void>(machine);
  return nullptr;
#endif
}

// Faults come one at a time: the first one's number is the one reported.
std::atomic<int> faults{0};
volatile std::sig_atomic_t first_fault_number = 0;
// A fault in the handler's own work (a third one) ends the process at once.
constexpr int kFaultsHandled = 2;

// Async-signal-safe from here on: the stop hooks' at_once halves run (the
// console is given back), the report is written with write() alone. A
// fault inside them comes back here: the hooks go on from the step after
// the one that faulted, and the report is written. The faulting
// instruction's own line has no routine name: no line table is read. Left
// alone by the address sanitizer, which on the fault stack would clear the
// shadow of the thread's whole stack before the call that ends the process,
// and refuses to for one as large as the program's, with a warning.
__attribute__((no_sanitize("address"))) void on_fault(int, siginfo_t* info, void* context) {
  const int fault = faults.fetch_add(1) + 1;
  if (fault == 1) {
    first_fault_number = is_stack_overflow(info->si_addr) ? kStackOverflow : kAccessViolation;
  }
  if (fault > kFaultsHandled) _exit(first_fault_number % 256);
  detail::run_stop_hooks_at_once();
  detail::write_report_of(first_fault_number, locate(faulting_instruction(context)));
  _exit(first_fault_number % 256);
}

// No other signal interrupts the handler; a fault inside it does.
void install_fault_handlers() {
  dl_iterate_phdr(note_module, nullptr);
  prepare_this_thread_for_faults();
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_NODEFER);
  sigfillset(&action.sa_mask);
  sigdelset(&action.sa_mask, SIGSEGV);
  sigdelset(&action.sa_mask, SIGBUS);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

void install(int number, void (*handler)(int), int flags, const sigset_t& mask) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = mask;
  action.sa_flags = flags;
  sigaction(number, &action, nullptr);
}

// A signal that whoever started the process ignores (nohup, a background
// job of a script) stays ignored.
bool ignored(int number) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

// Every signal whose default action ends the process (Ctrl+C, Ctrl+\,
// SIGTERM, SIGHUP, the user's and the timers' signals, the resource limits,
// a closed pipe, abort, the faults that are not run-time stops, the
// real-time signals the C library leaves to programs). SIGSEGV and SIGBUS
// are run-time stops.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGFPE,  SIGUSR1, SIGUSR2,
    SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

sigset_t ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int number : kEndingSignals) sigaddset(&ending, number);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&ending, number);
  return ending;
}

// In the signal's handler, where the signal is blocked: its default action
// happens now.
void take_default_action(int number) {
  ::signal(number, SIG_DFL);
  ::raise(number);
  sigset_t raised;
  sigemptyset(&raised);
  sigaddset(&raised, number);
  ::sigprocmask(SIG_UNBLOCK, &raised, nullptr);
}

// The stop hooks' at_once halves run (the terminal is given back), then
// the signal ends the process by its default action, so whoever started it
// sees the status of an interrupted process. Another ending signal waits
// meanwhile; a fault inside the hooks is a fault.
extern "C" void end_by_signal(int number) {
  detail::run_stop_hooks_at_once();
  take_default_action(number);
  _exit(128 + number);
}

extern "C" void on_stop_key(int);

// Inside the SIGTSTP handler: its default action, the stop, happens here;
// once the process continues the handler is put back.
void stop_here(int number) {
  take_default_action(number);
  sigset_t none;
  sigemptyset(&none);
  install(number, on_stop_key, SA_RESTART, none);
}

// Ctrl+Z stops the process when the console lets it (or there is none):
// the console may first have to draw its last frame and give the terminal
// back, which it does at its next operation, raising the signal again.
extern "C" void on_stop_key(int number) {
  const int saved_errno = errno;
  const TerminalEvents& events = detail::terminal_events();
  if (events.stop_now == nullptr || events.stop_now()) stop_here(number);
  errno = saved_errno;
}

extern "C" void on_continue(int) {
  const int saved_errno = errno;
  if (const auto continued = detail::terminal_events().continued) continued();
  errno = saved_errno;
}

extern "C" void on_resize(int) {
  if (const auto resized = detail::terminal_events().resized) resized();
}

// Handlers that return let the interrupted call go on.
void install_signal_handlers() {
  const sigset_t ending = ending_signals();
  for (int number = 1; number <= SIGRTMAX; ++number) {
    if (sigismember(&ending, number) == 1 && !ignored(number))
      install(number, end_by_signal, 0, ending);
  }
  sigset_t none;
  sigemptyset(&none);
  if (!ignored(SIGTSTP)) install(SIGTSTP, on_stop_key, SA_RESTART, none);
  install(SIGCONT, on_continue, SA_RESTART, none);
  install(SIGWINCH, on_resize, SA_RESTART, none);
}

thread_local bool allocations_may_fail = false;
// The thread whose allocations stop the program: the main thread until the
// program's own thread runs it.
pthread_t program_thread_id;

// Memory that cannot be obtained stops the program with 203 on its own
// thread. The stop is detected in the allocator: the report names the
// library it lies in, and the program's routines above it. On any other
// thread (the console's drawing, the walk's I/O threads) the
// allocation fails and that thread gives its work up.
void out_of_memory() {
  if (allocations_may_fail || pthread_equal(pthread_self(), program_thread_id) == 0)
    throw std::bad_alloc();
  detail::stop_at(kOutOfMemory, locate(__builtin_return_address(0)));
}

// The program ends the process itself; should it ever return, so does the
// process.
[[noreturn]] void begin_program() {
  program_thread_id = pthread_self();
  prepare_this_thread_for_faults();
  the_program();
  std::exit(EXIT_SUCCESS);
}

void* program_thread(void*) {
  pthread_sigmask(SIG_SETMASK, &program_signals, nullptr);
  begin_program();
}

// False when the system cannot give a stack of this size.
bool run_on_thread_with_stack(std::size_t size) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, size);
  pthread_attr_setguardsize(&attributes, kStackGuard);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, program_thread, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace

void let_this_thread_fail_allocations() {
  allocations_may_fail = true;
}

namespace detail {

std::uint32_t code_offset(const void* address) {
  const auto base = reinterpret_cast<std::uintptr_t>(&__ehdr_start);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) - base);
}

bool output_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

// A reader gone from a pipe must not end the process by SIGPIPE: the exit
// status is the stop's number. The process ends right after the report, so
// the signal stays ignored.
void write_output(std::string_view line) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  while (!line.empty()) {
    const ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

void end_process(int status) {
  _exit(status);
}

}  // namespace detail

// argv is used as the system hands it over; argc 0 gives PARAMCOUNT -1.
void start(int argc, char** argv) {
  detail::set_arguments({argv, argv + argc});
  program_thread_id = pthread_self();
  raise_descriptor_limit();
  install_fault_handlers();
  install_signal_handlers();
  std::set_new_handler(out_of_memory);
}

void run_program(void (*program)()) {
  the_program = program;
  sigset_t every_signal;
  sigfillset(&every_signal);
  pthread_sigmask(SIG_BLOCK, &every_signal, &program_signals);
  for (std::size_t size = kLargestStack; size >= kSmallestStack; size /= 2) {
    if (run_on_thread_with_stack(size)) std::exit(EXIT_SUCCESS);
  }
  pthread_sigmask(SIG_SETMASK, &program_signals, nullptr);
  begin_program();
}

}  // namespace platform
