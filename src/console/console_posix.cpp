// Only POSIX code: the console's back end on a terminal. Raw mode on the
// keyboard's tty, the cursor position query at start-up, frames written
// without ever making the program wait for a slow terminal, keys read and
// waited for with poll, the drawing thread's signal mask, and the terminal
// given back from any thread and from inside a signal or fault handler.
// The signal handlers themselves are the platform's; it calls the console.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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
// How long the give-back waits for a stalled terminal to take the rest of a
// frame, or for the other thread to finish the write it is making.
constexpr int AT_ONCE_WAIT_MS = 500;

// Who holds the frame in flight: it is made and written by the program's
// thread (the last frame before a key wait, at the end, at a stop) or by
// the drawing thread (every other), each under the console's lock; the
// give-back, which may run in a signal handler on either thread, takes it
// for good.
enum Writer : int { NOBODY, PROGRAM_THREAD, DRAWING_THREAD, GIVEN_BACK };

// Everything the give-back touches: values and atomics only.
struct Terminal {
  int out_fd = -1;    // standard output, when it is a terminal
  int frame_fd = -1;  // where frames go: out_fd, or a non-blocking description of its own
  int key_fd = -1;    // the keyboard's tty, when there is one
  termios saved{};
  termios raw{};
  // saved and raw hold settings read from the terminal: only then may a
  // SIGCONT set raw mode.
  std::atomic<bool> raw_ready{false};
  std::atomic<bool> raw_on{false};
  std::atomic<bool> screen_gone{false};
  // The give-back's next step; a fault inside one step lets the next call
  // go on from the step after it.
  std::atomic<int> give_back_step{0};
  std::atomic<int> writer{NOBODY};
  // The drawing thread was writing when the give-back took the frame, and
  // has left it since.
  std::atomic<bool> writer_left{false};
  // The frame in flight, valid for whoever holds it: its bytes, how many
  // are out, and the cursor move that ends it.
  const char* frame_bytes = nullptr;
  std::size_t frame_size = 0;
  std::size_t frame_sent = 0;
  char frame_cursor[24] = {};
  std::size_t frame_cursor_size = 0;
};
Terminal terminal;

// Which thread this is, and whether it is inside a write of a frame (a
// signal on this thread then cannot know how much went out).
thread_local bool on_drawing_thread = false;
thread_local volatile std::sig_atomic_t in_frame_write = 0;

Writer this_thread() {
  return on_drawing_thread ? DRAWING_THREAD : PROGRAM_THREAD;
}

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

// The frame in flight is this thread's until it leaves it; false once the
// terminal was given back.
bool take_frame() {
  int nobody = NOBODY;
  return terminal.writer.compare_exchange_strong(nobody, this_thread());
}

void leave_frame() {
  int mine = this_thread();
  if (!terminal.writer.compare_exchange_strong(mine, NOBODY)) terminal.writer_left = true;
}

// One write of the rest of the frame in flight, without waiting.
void write_some_of_frame() {
  in_frame_write = 1;
  const ssize_t written = ::write(terminal.frame_fd, terminal.frame_bytes + terminal.frame_sent,
                                  terminal.frame_size - terminal.frame_sent);
  in_frame_write = 0;
  if (written > 0) {
    terminal.frame_sent += static_cast<std::size_t>(written);
  } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
    // The terminal is gone (closed, hung up): nothing more is drawn.
    terminal.screen_gone = true;
  }
  if (terminal.screen_gone) terminal.frame_size = 0;
}

// Async-signal-safe.
void restore_modes() {
  if (terminal.raw_on.exchange(false)) ::tcsetattr(terminal.key_fd, TCSANOW, &terminal.saved);
}

// Async-signal-safe.
void reset_colours() {
  if (terminal.out_fd >= 0 && !terminal.screen_gone)
    write_all(terminal.frame_fd, SGR_RESET, clock_ms() + AT_ONCE_WAIT_MS);
}

// Async-signal-safe. A write cut short by a signal on this thread went out
// in a part nobody knows: the escape sequence it may have split is
// cancelled and the cursor put where the frame ends.
void cancel_frame(std::int64_t deadline) {
  write_all(terminal.frame_fd, CANCEL, deadline);
  write_all(terminal.frame_fd, terminal.frame_cursor, terminal.frame_cursor_size, deadline);
}

// Async-signal-safe. The rest of the frame in flight goes out, so the
// cursor stands where a whole frame left it. Written by the other thread
// when the give-back came, the frame is taken once that write is over;
// being made on this thread, it is left as it is.
void finish_frame_at_once() {
  const int holder = terminal.writer.exchange(GIVEN_BACK);
  if (terminal.screen_gone) return;
  const std::int64_t deadline = clock_ms() + AT_ONCE_WAIT_MS;
  if (holder == this_thread()) {
    if (in_frame_write != 0) cancel_frame(deadline);
    return;
  }
  if (holder == PROGRAM_THREAD || holder == DRAWING_THREAD) {
    const timespec millisecond{0, 1000000};
    while (!terminal.writer_left && clock_ms() < deadline) ::nanosleep(&millisecond, nullptr);
    if (!terminal.writer_left) return;
  }
  if (frame_in_flight()) {
    write_all(terminal.frame_fd, terminal.frame_bytes + terminal.frame_sent,
              terminal.frame_size - terminal.frame_sent, deadline);
  }
}

// Async-signal-safe, from any thread: the settings first, so that a fault
// or a stalled terminal in the later steps cannot keep them; then the rest
// of the frame, then the colours.
void give_back_terminal() {
  for (;;) {
    switch (terminal.give_back_step.fetch_add(1)) {
      case 0:
        restore_modes();
        break;
      case 1:
        finish_frame_at_once();
        break;
      case 2:
        reset_colours();
        break;
      default:
        return;
    }
  }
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
// wait. Keys typed ahead stay queued. The settings are made in full before
// a SIGCONT may set them.
void enter_raw_mode() {
  if (terminal.key_fd < 0 || ::tcgetattr(terminal.key_fd, &terminal.saved) != 0) return;
  terminal.raw = terminal.saved;
  terminal.raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  terminal.raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  terminal.raw.c_cc[VMIN] = 0;
  terminal.raw.c_cc[VTIME] = 0;
  terminal.raw_ready = true;
  if (::tcsetattr(terminal.key_fd, TCSANOW, &terminal.raw) == 0) terminal.raw_on = true;
}

// Async-signal-safe.
void take_terminal_again() {
  if (!terminal.raw_ready || terminal.give_back_step != 0) return;
  if (::tcsetattr(terminal.key_fd, TCSANOW, &terminal.raw) == 0) terminal.raw_on = true;
}

std::optional<Window> measured_size() {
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
  void run_beside(void (*loop)()) override;

  bool can_draw() override;
  void draw(const Frame& frame, bool whole) override;
  void finish_drawing() override;
  void forget_terminal() override { frames_->forget(); }
  std::optional<Window> terminal_size() override;
  Scrolling scrolling() override { return Scrolling{whole_terminal_, true}; }

  void take_keys(std::vector<Key>& keys, KeyAsk ask, std::int64_t now_ms) override;
  void settle_keys(std::vector<Key>& keys) override;
  bool keyboard() override { return terminal.key_fd >= 0 && !tty_.gone(); }
  void wait_for_input(std::optional<std::int64_t> until_ms) override;

  void stop_process() override;
  void continued_at_once() override { take_terminal_again(); }
  void give_back() override { give_back_terminal(); }
  void give_back_at_once() override { give_back_terminal(); }

 private:
  Position starting_cursor(Window window);
  void publish(const std::string& bytes, Position cursor);

  Window window_;
  // The window is the whole terminal: as measured at start-up, and again
  // after every resize.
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
  const std::optional<Window> size = measured_size();
  window_ = size.value_or(Window{});
  whole_terminal_ = size.has_value();
  frames_.emplace(window_);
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

// The drawing thread's faults are the only signals it takes: the platform
// turns them into run-time stops, which give the terminal back. A system
// that lets no thread start leaves the frames to the program's thread's
// key waits and its end.
void TerminalBackend::run_beside(void (*loop)()) {
  sigset_t others;
  sigset_t before;
  sigfillset(&others);
  sigdelset(&others, SIGSEGV);
  sigdelset(&others, SIGBUS);
  pthread_sigmask(SIG_BLOCK, &others, &before);
  try {
    std::thread([loop] {
      on_drawing_thread = true;
      loop();
    }).detach();
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool TerminalBackend::can_draw() {
  if (!take_frame()) return false;
  if (frame_in_flight()) write_some_of_frame();
  leave_frame();
  return !frame_in_flight();
}

// The frame's bytes become the frame in flight.
void TerminalBackend::publish(const std::string& bytes, Position cursor) {
  std::string move = "\x1b[" + std::to_string(cursor.y) + ';' + std::to_string(cursor.x) + 'H';
  move.copy(terminal.frame_cursor, sizeof terminal.frame_cursor);
  terminal.frame_cursor_size = std::min(move.size(), sizeof terminal.frame_cursor);
  terminal.frame_bytes = bytes.data();
  terminal.frame_sent = 0;
  terminal.frame_size = bytes.size();
}

void TerminalBackend::draw(const Frame& frame, bool whole) {
  if (terminal.screen_gone || !take_frame()) return;
  frame_.clear();
  frames_->render(frame, frame_);
  publish(frame_, frame.cursor);
  write_some_of_frame();
  leave_frame();
  if (whole) finish_drawing();
}

// The frame is left between writes: a give-back on the other thread never
// waits for a terminal that takes nothing.
void TerminalBackend::finish_drawing() {
  while (take_frame()) {
    if (frame_in_flight()) write_some_of_frame();
    const bool more = frame_in_flight();
    leave_frame();
    if (!more) return;
    pollfd room{terminal.frame_fd, POLLOUT, 0};
    ::poll(&room, 1, -1);
  }
}

// A resize is measured once, when the console asks after the signal.
std::optional<Window> TerminalBackend::terminal_size() {
  const std::optional<Window> size = measured_size();
  whole_terminal_ = size == window_;
  if (!size || *size == window_) return std::nullopt;
  return size;
}

// The terminal is asked where its cursor is. Keys typed before the answer
// comes are kept as keys. A terminal that does not answer within
// POSITION_WAIT_MS leaves the cursor assumed at the left of the bottom row,
// where new text cannot overwrite anything above it.
Position TerminalBackend::starting_cursor(Window window) {
  const Position assumed{1, window.height};
  if (terminal.out_fd < 0 || !terminal.raw_on) return assumed;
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

// The settings and colours are given back while the process is stopped:
// the stop is the platform's SIGTSTP, which finds the console ready for it
// (stop_now() answers true while the console stops the process itself).
// SIGCONT sets raw mode again, in its handler.
void TerminalBackend::stop_process() {
  if (terminal.out_fd >= 0 && !terminal.screen_gone) write_all(terminal.frame_fd, SGR_RESET);
  restore_modes();
  ::raise(SIGTSTP);
}

}  // namespace

Backend& platform_backend() {
  // Never destroyed: the drawing thread may still use it while the process
  // ends.
  static TerminalBackend& backend = *new TerminalBackend;
  return backend;
}

}  // namespace console
