// Only POSIX (Linux) code: the helper threads that read directories ahead
// of the walk, their descriptors, their pace.
#include "platform/readahead_posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/dirents_posix.h"
#include "platform/levels_posix.h"
#include "platform/runtime.h"
#include "platform/runtime_posix.h"

namespace platform {

namespace {

// A cold directory costs the walk a wait for the disk; several helpers keep
// several reads in flight, which is what a cold cache needs. They wait on
// the disk far more than they use a processor.
constexpr std::size_t HELPERS = 4;
constexpr ReadAheadPlan::Limits LIMITS{
    .window = 256,
    .most_waiting = 4096,
    .children_per_work = 64,
    // "path/." must fit in PATH_MAX with its terminating zero.
    .longest_path = PATH_MAX - 3,
};
// Helpers are started only when the walk may still hold this many levels
// beside their descriptors: where descriptors are scarce, they are the
// walk's.
constexpr std::size_t LEVELS_BESIDE_HELPERS = 16;
// Virtual: pages are committed as used, and a helper's calls are shallow.
constexpr std::size_t HELPER_STACK = 512 * 1024;
constexpr std::size_t LISTING_BUFFER = 32 * 1024;
// When the helpers together read this many directories in a row without
// reading the disk, they are doing the walk's work twice (the caches are
// warm): they all pause, each time twice as long, while the walk goes on; a
// directory one of them has to read from the disk ends the pauses.
constexpr int CACHED_BEFORE_PAUSE = 32;
constexpr std::chrono::milliseconds FIRST_PAUSE{2};
constexpr std::chrono::milliseconds LONGEST_PAUSE{128};

ReadAhead* current_read_ahead = nullptr;

// Blocks this thread has read from the disk so far.
long blocks_read() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
}

int open_below_root(int base_fd, const AheadDir& dir) {
  const std::string inside = dir.path() + "/.";
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  return static_cast<int>(syscall(SYS_openat2, base_fd, inside.c_str(), &how, sizeof how));
}

// The walk will erase it: its inode is read now, which the erase needs.
void look_up_if_thumbs(int dir_fd, const DirentRecord& entry) {
  struct stat info {};
  if (entry.type != DT_DIR && strcasecmp(entry.name, "thumbs.db") == 0) {
    fstatat(dir_fd, entry.name, &info, AT_SYMLINK_NOFOLLOW);
  }
}

// Lists the work's directory into found; false when it cannot be opened.
// Ends early, leaving the rest unlisted, once stopping is set.
bool list_ahead(int base_fd, const AheadWork& work, std::vector<char>& buffer, AheadFound& found,
                const std::atomic<bool>& stopping) {
  const int fd = open_below_root(base_fd, *work.dir);
  if (fd < 0) return false;
  if (work.resume != 0 && lseek(fd, work.resume, SEEK_SET) < 0) {
    close(fd);
    return false;
  }
  std::int64_t position = work.resume;
  std::uint32_t record = work.first_record;
  ssize_t size = 0;
  while (!stopping && (size = getdents64(fd, buffer.data(), buffer.size())) > 0) {
    for (ssize_t offset = 0; offset < size; ++record) {
      const DirentRecord entry = read_dirent(buffer.data() + offset);
      if (!is_dot_or_dot_dot(entry.name) && may_be_directory(entry.type)) {
        if (found.children.size() == work.most_children) {
          found.rest = AheadFound::Rest{position, record};
          close(fd);
          return true;
        }
        found.children.push_back({entry.name, record});
      }
      look_up_if_thumbs(fd, entry);
      position = entry.next_position;
      offset += static_cast<ssize_t>(entry.length);
    }
  }
  close(fd);
  return true;
}

// A run-time stop ends the helpers before its report; a fault can only ask
// them to stop (the process ends with them).
void stop_helpers() {
  if (current_read_ahead != nullptr) current_read_ahead->stop();
}

void ask_helpers_to_stop() {
  if (current_read_ahead != nullptr) current_read_ahead->ask_to_stop();
}

void stop_helpers_when_the_program_stops() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  on_stop({stop_helpers, ask_helpers_to_stop});
}

}  // namespace

ReadAhead* ReadAhead::current() {
  return current_read_ahead;
}

std::unique_ptr<ReadAhead> ReadAhead::start(int root_fd) {
  if (current_read_ahead != nullptr) return nullptr;
  const std::size_t descriptors = HELPERS + 1;
  if (!Level::set_aside(descriptors, LEVELS_BESIDE_HELPERS)) return nullptr;
  const int base_fd = openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) {
    Level::take_back(descriptors);
    return nullptr;
  }
  std::unique_ptr<ReadAhead> read_ahead(new ReadAhead(base_fd, descriptors));
  read_ahead->start_helpers();
  if (read_ahead->helpers_.empty()) return nullptr;
  stop_helpers_when_the_program_stops();
  current_read_ahead = read_ahead.get();
  return read_ahead;
}

ReadAhead::ReadAhead(int base_fd, std::size_t descriptors)
    : base_fd_(base_fd), descriptors_(descriptors), plan_(LIMITS), pause_(FIRST_PAUSE) {}

ReadAhead::~ReadAhead() {
  stop();
  close(base_fd_);
  Level::take_back(descriptors_);
  if (current_read_ahead == this) current_read_ahead = nullptr;
}

// Helpers take no signal: those sent to the process are the program
// thread's to handle. As many as the system lets start (under an address
// space limit, perhaps none).
void ReadAhead::start_helpers() {
  helpers_.reserve(HELPERS);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, HELPER_STACK);
  sigset_t every_signal;
  sigset_t program_signals;
  sigfillset(&every_signal);
  pthread_sigmask(SIG_BLOCK, &every_signal, &program_signals);
  for (std::size_t i = 0; i < HELPERS; ++i) {
    pthread_t helper;
    if (pthread_create(&helper, &attributes, helper_main, this) != 0) break;
    pthread_setname_np(helper, "zarvelin-ahead");
    helpers_.push_back(helper);
  }
  pthread_sigmask(SIG_SETMASK, &program_signals, nullptr);
  pthread_attr_destroy(&attributes);
}

void ReadAhead::ask_to_stop() {
  stopping_ = true;
}

void ReadAhead::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (const pthread_t helper : helpers_) pthread_join(helper, nullptr);
  helpers_.clear();
}

void ReadAhead::walk_entered(std::uint32_t depth, std::uint32_t record) {
  const std::lock_guard lock(mutex_);
  plan_.walk_entered(depth, record);
  if (waiting_for_walk_ && plan_.entered() >= wake_when_entered_) {
    waiting_for_walk_ = false;
    wake_.notify_all();
  }
}

// A helper short of memory gives up quietly: the walk goes on without it.
void* ReadAhead::helper_main(void* self) {
  let_this_thread_fail_allocations();
  try {
    static_cast<ReadAhead*>(self)->help();
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

// After a run of directories found in the caches, the helpers pause.
void ReadAhead::count_read(bool from_disk) {
  if (from_disk) {
    cached_in_a_row_ = 0;
    pause_ = FIRST_PAUSE;
  } else if (++cached_in_a_row_ == CACHED_BEFORE_PAUSE) {
    cached_in_a_row_ = 0;
    paused_until_ = std::chrono::steady_clock::now() + pause_;
    pause_ = std::min(pause_ * 2, LONGEST_PAUSE);
  }
}

std::optional<AheadWork> ReadAhead::next_work(std::unique_lock<std::mutex>& lock) {
  while (!stopping_) {
    if (std::chrono::steady_clock::now() < paused_until_) {
      wake_.wait_until(lock, paused_until_);
      continue;
    }
    if (std::optional<AheadWork> work = plan_.take()) return work;
    // A quarter of the window entered, the walk has made room.
    if (plan_.window_full()) {
      waiting_for_walk_ = true;
      wake_when_entered_ = plan_.entered() + LIMITS.window / 4;
    }
    ++idle_;
    wake_.wait(lock);
    --idle_;
  }
  return std::nullopt;
}

void ReadAhead::help() {
  std::vector<char> buffer(LISTING_BUFFER);
  std::unique_lock lock(mutex_);
  while (std::optional<AheadWork> work = next_work(lock)) {
    lock.unlock();
    const long blocks_before = blocks_read();
    AheadFound found;
    bool listed = false;
    try {
      listed = list_ahead(base_fd_, *work, buffer, found, stopping_);
    } catch (const std::bad_alloc&) {
      // Given back below, under the lock, as all work is.
    }
    const bool from_disk = blocks_read() != blocks_before;
    lock.lock();
    if (listed) {
      plan_.finished(std::move(*work), found);
    } else {
      plan_.abandoned(std::move(*work));
    }
    if (idle_ > 0 && plan_.has_work()) wake_.notify_all();
    count_read(from_disk);
  }
}

}  // namespace platform
