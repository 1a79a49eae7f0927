// Only POSIX code: the console's back end on a terminal. Raw mode on the
// keyboard's tty, the cursor position query at start-up, frames written
// without ever making the program wait for a slow terminal, keys read and
// waited for with poll, and the terminal given back on every way out,
// signals included.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/ansi_frames.h"
#include "console/backend.h"
#include "console/terminal_keys.h"

namespace console {

namespace {

constexpr std::string_view SGR_RESET = "\x1b[0m";
// CAN ends an escape sequence that a write cut short.
constexpr std::string_view CANCEL = "\x18";
constexpr std::string_view POSITION_QUERY = "\x1b[6n";
constexpr std::int64_t POSITION_WAIT_MS = 250;
// A terminal's colours cannot be read: the attribute starts as light grey
// on black.
constexpr std::uint8_t STARTING_ATTR = 0x07;
// The console's own descriptor for frames is taken only when the process
// may open this many: under a tighter limit the walk needs every one.
constexpr rlim_t SPARE_DESCRIPTORS_FOR_FRAMES = 64;
// How long a signal handler waits for a stalled terminal to take the rest
// of a frame before it gives up on it.
constexpr int AT_ONCE_WAIT_MS = 500;

// Everything the signal handlers touch: plain values only.
struct Terminal {
  int out_fd = -1;    // standard output, when it is a terminal
  int frame_fd = -1;  // where frames go: out_fd, or a non-blocking description of its own
  int key_fd = -1;    // the keyboard's tty, when there is one
  termios saved{};
  termios raw{};
  volatile std::sig_atomic_t raw_on = 0;
  volatile std::sig_atomic_t given_back = 0;
  volatile std::sig_atomic_t screen_gone = 0;
  volatile std::sig_atomic_t resized = 0;
  // The frame being written: its bytes and how many are out, and the
  // cursor move that ends it. While a write call is under way (`writing`),
  // an ending signal waits for it in pending_end: only then is it known how
  // much of the frame went out.
  const char* volatile frame_bytes = nullptr;
  volatile std::size_t frame_size = 0;
  volatile std::size_t frame_sent = 0;
  char frame_cursor[24] = {};
  volatile std::size_t frame_cursor_size = 0;
  volatile std::sig_atomic_t writing = 0;
  volatile std::sig_atomic_t pending_end = 0;
};
Terminal terminal;

std::int64_t clock_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Async-signal-safe. Writes to a blocking descriptor, or to the frames'
// non-blocking one waiting for room at most until deadline_ms (never when
// negative). False when the bytes could not all go out.
bool write_all(int fd, const char* bytes, std::size_t size, std::int64_t deadline_ms = -1) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return false;
    const int wait = deadline_ms < 0
                         ? -1
                         : static_cast<int>(std::max<std::int64_t>(deadline_ms - clock_ms(), 0));
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, wait) == 0) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes, std::int64_t deadline_ms = -1) {
  return write_all(fd, bytes.data(), bytes.size(), deadline_ms);
}

bool frame_in_flight() {
  return terminal.frame_sent < terminal.frame_size;
}

// Async-signal-safe: the terminal's modes and colours as they were found.
void restore_terminal_modes() {
  if (terminal.out_fd >= 0 && terminal.screen_gone == 0)
    write_all(terminal.frame_fd, SGR_RESET, clock_ms() + AT_ONCE_WAIT_MS);
  if (terminal.raw_on != 0) {
    ::tcsetattr(terminal.key_fd, TCSANOW, &terminal.saved);
    terminal.raw_on = 0;
  }
}

// Async-signal-safe. The rest of the frame in flight goes out, so the
// cursor stands where a whole frame left it. When a write was cut short by
// the signal, how much of it went out is unknown: the escape sequence it may
// have split is cancelled and the cursor put where the frame ends.
void finish_frame_at_once() {
  if (!frame_in_flight() || terminal.screen_gone != 0) return;
  const std::int64_t deadline = clock_ms() + AT_ONCE_WAIT_MS;
  if (terminal.writing != 0) {
    write_all(terminal.frame_fd, CANCEL, deadline);
    write_all(terminal.frame_fd, terminal.frame_cursor, terminal.frame_cursor_size, deadline);
  } else {
    write_all(terminal.frame_fd, terminal.frame_bytes + terminal.frame_sent,
              terminal.frame_size - terminal.frame_sent, deadline);
  }
  terminal.frame_size = 0;
}

// Async-signal-safe.
void give_back_terminal() {
  if (terminal.given_back != 0) return;
  terminal.given_back = 1;
  finish_frame_at_once();
  restore_terminal_modes();
}

// Async-signal-safe.
[[noreturn]] void end_by(int number) {
  give_back_terminal();
  ::signal(number, SIG_DFL);
  ::raise(number);
  // A signal the handler runs for is blocked until it returns: the raised
  // one ends the process when the handler returns; here, in the program's
  // own flow, it is let through.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, number);
  ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
  ::_exit(128 + number);
}

// One write of the rest of the frame in flight, without waiting.
void write_some_of_frame() {
  terminal.writing = 1;
  const ssize_t written = ::write(terminal.frame_fd, terminal.frame_bytes + terminal.frame_sent,
                                  terminal.frame_size - terminal.frame_sent);
  if (written > 0) {
    terminal.frame_sent = terminal.frame_sent + static_cast<std::size_t>(written);
  } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
    // The terminal is gone (closed, hung up): nothing more is drawn.
    terminal.screen_gone = 1;
  }
  terminal.writing = 0;
  if (terminal.pending_end != 0) end_by(terminal.pending_end);
  if (!frame_in_flight() || terminal.screen_gone != 0) terminal.frame_size = 0;
}

// Every signal whose default action ends the process (Ctrl+C, Ctrl+\,
// SIGTERM, SIGHUP, the user's and the timers' signals, the resource limits,
// a closed pipe, abort, the faults the platform does not turn into run-time
// stops, the real-time signals): the terminal is given back, then the signal
// ends the process by its default action, so whoever started it sees the
// status of an interrupted process. The frame not yet made is not drawn:
// making one is no work for a signal handler.
extern "C" void end_by_signal(int number) {
  if (terminal.writing != 0) {
    terminal.pending_end = number;
    return;
  }
  end_by(number);
}

extern "C" void request_stop(int) {
  events.stop_requested = 1;
}

// Async-signal-safe.
void take_terminal_again() {
  if (terminal.given_back != 0 || terminal.key_fd < 0 || terminal.raw_on != 0) return;
  if (::tcsetattr(terminal.key_fd, TCSANOW, &terminal.raw) == 0) terminal.raw_on = 1;
}

extern "C" void continue_by_signal(int) {
  const int saved_errno = errno;
  take_terminal_again();
  events.continued = 1;
  errno = saved_errno;
}

extern "C" void note_resize(int) {
  terminal.resized = 1;
}

// Handlers that return let the interrupted call go on; an ending signal's
// handler returns only while a frame's write is under way, which it must
// cut short.
void install(int number, void (*handler)(int), bool restart) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = restart ? SA_RESTART : 0;
  ::sigaction(number, &action, nullptr);
}

// A signal that whoever started the process ignores (nohup, a background
// job of a script) stays ignored.
void install_unless_ignored(int number, void (*handler)(int), bool restart) {
  struct sigaction current {};
  ::sigaction(number, nullptr, &current);
  if (current.sa_handler != SIG_IGN) install(number, handler, restart);
}

// SIGSEGV and SIGBUS are the platform's: they become run-time stops, which
// reach the console through its stop hook.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGFPE,  SIGUSR1, SIGUSR2,
    SIGPIPE,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void install_signal_handlers() {
  for (const int number : ENDING_SIGNALS) install_unless_ignored(number, end_by_signal, false);
  // The real-time signals the C library leaves to programs.
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    install_unless_ignored(number, end_by_signal, false);
  }
  install_unless_ignored(SIGTSTP, request_stop, true);
  install(SIGCONT, continue_by_signal, true);
  if (terminal.out_fd >= 0) install(SIGWINCH, note_resize, true);
}

// Keys come from standard input when it is a terminal, else from the
// process's controlling terminal; redirected data is never a key press.
int open_keyboard() {
  if (::isatty(STDIN_FILENO) != 0) return STDIN_FILENO;
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && ::isatty(fd) == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool descriptors_to_spare() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= SPARE_DESCRIPTORS_FOR_FRAMES);
}

// Frames go to a description of the terminal of the console's own, opened
// non-blocking: a write then never waits for a slow terminal. The
// description standard output shares with the shell is never made
// non-blocking. Without a descriptor to spare, frames go to standard output
// and its writes may wait.
int open_frame_output() {
  if (terminal.out_fd < 0 || !descriptors_to_spare()) return terminal.out_fd;
  char name[256];
  if (::ttyname_r(terminal.out_fd, name, sizeof name) != 0) return terminal.out_fd;
  const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return fd >= 0 ? fd : terminal.out_fd;
}

// No echo, no line editing, Enter as CR (13), Ctrl+S and Ctrl+Q as keys;
// ISIG stays on so Ctrl+C and Ctrl+\ still end the process. Reads never
// wait. Keys typed ahead stay queued.
void enter_raw_mode() {
  if (terminal.key_fd < 0 || ::tcgetattr(terminal.key_fd, &terminal.saved) != 0) return;
  terminal.raw = terminal.saved;
  terminal.raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  terminal.raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  terminal.raw.c_cc[VMIN] = 0;
  terminal.raw.c_cc[VTIME] = 0;
  if (::tcsetattr(terminal.key_fd, TCSANOW, &terminal.raw) == 0) terminal.raw_on = 1;
}

std::optional<Window> terminal_size() {
  winsize size{};
  if (terminal.out_fd >= 0 && ::ioctl(terminal.out_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 &&
      size.ws_row > 0) {
    return Window{size.ws_col, size.ws_row};
  }
  return std::nullopt;
}

// The codeset of the locale, as other terminal tools read it.
bool utf8_locale() {
  return locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
}

// The keyboard's tty, read without waiting longer than asked. A keyboard
// that hangs up (the terminal closed while SIGHUP is ignored) or fails to
// read is gone: the program goes on as without a keyboard.
class Tty final : public ByteSource {
 public:
  std::string read(int timeout_ms) override;
  bool gone() const override { return gone_; }
  std::int64_t now_ms() override { return clock_ms(); }

 private:
  bool gone_ = false;
};

std::string Tty::read(int timeout_ms) {
  std::string bytes;
  if (terminal.key_fd < 0) return bytes;
  pollfd keyboard{terminal.key_fd, POLLIN, 0};
  char chunk[256];
  while (!gone_ && ::poll(&keyboard, 1, bytes.empty() ? timeout_ms : 0) > 0) {
    if ((keyboard.revents & POLLNVAL) != 0) {
      gone_ = true;
      break;
    }
    const ssize_t got = ::read(terminal.key_fd, chunk, sizeof chunk);
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) gone_ = true;
    break;
  }
  return bytes;
}

class TerminalBackend final : public Backend {
 public:
  Found start() override;
  std::int64_t now_ms() override { return clock_ms(); }

  bool can_draw() override;
  void draw(const Frame& frame, bool whole) override;
  void finish_drawing() override;
  void forget_terminal() override { frames_->forget(); }

  void take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) override;
  void settle_keys(std::vector<Key>& keys) override;
  bool keyboard() override { return terminal.key_fd >= 0 && !tty_.gone(); }
  void wait_for_input(std::optional<std::int64_t> until_ms) override;

  void stop_process() override;
  void give_back() override { give_back_terminal(); }
  void give_back_at_once() override { give_back_terminal(); }

 private:
  Position starting_cursor(Window window);
  AnsiFrames::Scroll scroll_mode();
  void publish(const std::string& bytes, Position cursor);

  Window window_;
  // The window is the whole terminal, as measured at start-up.
  bool whole_terminal_ = false;
  std::optional<AnsiFrames> frames_;
  std::string frame_;
  Tty tty_;
  std::optional<TerminalKeyboard> keys_;
};

Found TerminalBackend::start() {
  terminal.out_fd = ::isatty(STDOUT_FILENO) != 0 ? STDOUT_FILENO : -1;
  terminal.key_fd = open_keyboard();
  const bool utf8 = utf8_locale();
  keys_.emplace(tty_, utf8);
  const std::optional<Window> size = terminal_size();
  window_ = size.value_or(Window{});
  whole_terminal_ = size.has_value();
  frames_.emplace(window_);
  install_signal_handlers();
  enter_raw_mode();
  terminal.frame_fd = open_frame_output();
  const Position cursor = starting_cursor(window_);
  return Found{window_,
               cursor,
               STARTING_ATTR,
               utf8 ? GlyphMode::Utf8 : GlyphMode::SingleByte,
               terminal.out_fd >= 0,
               terminal.key_fd >= 0};
}

bool TerminalBackend::can_draw() {
  if (frame_in_flight()) write_some_of_frame();
  return !frame_in_flight();
}

// The window scrolls into the scroll-back only while it is still the whole
// terminal; a resize is noticed here, at the next frame.
AnsiFrames::Scroll TerminalBackend::scroll_mode() {
  if (terminal.resized != 0) {
    terminal.resized = 0;
    whole_terminal_ = terminal_size() == window_;
  }
  return whole_terminal_ ? AnsiFrames::Scroll::IntoHistory : AnsiFrames::Scroll::InsideRegion;
}

// The frame's bytes become the frame in flight; the order of the stores
// lets a signal handler read a consistent frame at any moment.
void TerminalBackend::publish(const std::string& bytes, Position cursor) {
  terminal.frame_size = 0;
  std::string move = "\x1b[" + std::to_string(cursor.y) + ';' + std::to_string(cursor.x) + 'H';
  move.copy(terminal.frame_cursor, sizeof terminal.frame_cursor);
  terminal.frame_cursor_size = std::min(move.size(), sizeof terminal.frame_cursor);
  terminal.frame_bytes = bytes.data();
  terminal.frame_sent = 0;
  terminal.frame_size = bytes.size();
}

void TerminalBackend::draw(const Frame& frame, bool whole) {
  if (terminal.screen_gone != 0 || terminal.given_back != 0) return;
  frame_.clear();
  frames_->render(frame, scroll_mode(), frame_);
  publish(frame_, frame.cursor);
  write_some_of_frame();
  if (whole) finish_drawing();
}

void TerminalBackend::finish_drawing() {
  while (frame_in_flight()) {
    pollfd room{terminal.frame_fd, POLLOUT, 0};
    ::poll(&room, 1, -1);
    write_some_of_frame();
  }
}

// The terminal is asked where its cursor is. Keys typed before the answer
// comes are kept as keys. A terminal that does not answer within
// POSITION_WAIT_MS leaves the cursor assumed at the left of the bottom row,
// where new text cannot overwrite anything above it.
Position TerminalBackend::starting_cursor(Window window) {
  const Position assumed{1, window.height};
  if (terminal.out_fd < 0 || terminal.raw_on == 0) return assumed;
  write_all(terminal.out_fd, POSITION_QUERY);
  std::string received;
  const std::int64_t deadline = clock_ms() + POSITION_WAIT_MS;
  for (std::int64_t left = POSITION_WAIT_MS; left > 0 && !tty_.gone();
       left = deadline - clock_ms()) {
    received += tty_.read(static_cast<int>(left));
    if (const std::optional<PositionReport> report = find_position_report(received)) {
      keys_->push(received.substr(0, report->begin) + received.substr(report->end), clock_ms());
      return Position{std::min(report->column, window.width), std::min(report->row, window.height)};
    }
  }
  keys_->push(received, clock_ms());
  return assumed;
}

void TerminalBackend::take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) {
  if (keyboard()) keys_->take(keys, ask, now_ms);
}

void TerminalBackend::settle_keys(std::vector<Key>& keys) {
  if (keyboard()) keys_->settle(keys);
}

// An undecided press (an ESC alone so far) wakes the wait when its short
// wait is over.
void TerminalBackend::wait_for_input(std::optional<std::int64_t> until_ms) {
  if (!keyboard()) return;
  std::optional<std::int64_t> until = keys_->undecided_until();
  if (until_ms && (!until || *until_ms < *until)) until = until_ms;
  int timeout = -1;
  if (until) timeout = static_cast<int>(std::max<std::int64_t>(*until - clock_ms(), 0));
  pollfd keyboard{terminal.key_fd, POLLIN, 0};
  ::poll(&keyboard, 1, timeout);
}

// The settings and colours are given back while the process is stopped;
// SIGCONT takes the terminal again.
void TerminalBackend::stop_process() {
  restore_terminal_modes();
  ::signal(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);
  install(SIGTSTP, request_stop, true);
}

}  // namespace

Backend& platform_backend() {
  static TerminalBackend backend;
  return backend;
}

}  // namespace console
