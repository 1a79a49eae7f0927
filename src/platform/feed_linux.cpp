// Only Linux code: a walk's I/O threads, what each does with a directory,
// how many there are, and how they are asked to stop.
#include "platform/feed_linux.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <new>
#include <utility>
#include <vector>

#include "platform/dirents_linux.h"
#include "platform/entries_linux.h"
#include "platform/levels_linux.h"
#include "platform/runtime.h"
#include "platform/runtime_posix.h"

namespace platform {

namespace {

// Virtual: pages are committed as used, and a thread's calls are shallow
// (dropping what is ahead recurses at most a window deep).
constexpr std::size_t THREAD_STACK = 256 * 1024;
// What a thread reads with one getdents64, and of one directory's listing
// at most: the rest of a larger one is the walk's to read.
constexpr std::size_t READ_SIZE = 32 * 1024;
constexpr std::size_t MOST_LISTED_AHEAD = 64 * 1024;
// When opening and listing directories takes this long, several in a row,
// the system is waiting for a disk or a server and more threads keep more
// requests in flight. In the caches it takes a few microseconds, and a
// thread kept off the processor by others makes one listing slow now and
// then, not several in a row.
constexpr auto SLOW_LISTING = std::chrono::microseconds(200);
constexpr int SLOW_BEFORE_ONE_MORE = 4;
// Directories a thread may have ahead of the walk: a few for each, so that
// it is not idle while the walk takes one, and no more, so that what a
// thread opened is still in the processor's caches when the walk comes.
constexpr std::size_t WINDOW_PER_THREAD = 8;

// Feeds whose threads run, for the stops (see feed_linux.h).
constexpr std::size_t MOST_FEEDS = 16;
std::array<std::atomic<Feed*>, MOST_FEEDS> running_feeds{};

void stop_feeds_orderly() {
  ask_every_feed_to_stop(false);
}

void stop_feeds_at_once() {
  ask_every_feed_to_stop(true);
}

// A child of fork() has none of its parent's threads.
void forget_feeds_in_child() {
  for (std::atomic<Feed*>& slot : running_feeds) slot.store(nullptr);
}

void stop_feeds_when_the_program_stops() {
  static const bool hooked = [] {
    on_stop({stop_feeds_orderly, stop_feeds_at_once});
    pthread_atfork(nullptr, nullptr, forget_feeds_in_child);
    return true;
  }();
  static_cast<void>(hooked);
}

void enrol(Feed* feed) {
  for (std::atomic<Feed*>& slot : running_feeds) {
    Feed* empty = nullptr;
    if (slot.compare_exchange_strong(empty, feed)) return;
  }
}

void withdraw(Feed* feed) {
  for (std::atomic<Feed*>& slot : running_feeds) {
    Feed* self = feed;
    if (slot.compare_exchange_strong(self, nullptr)) return;
  }
}

}  // namespace

void ask_every_feed_to_stop(bool at_once) {
  for (std::atomic<Feed*>& slot : running_feeds) {
    Feed* feed = slot.load();
    if (feed == nullptr) continue;
    feed->stopping_.store(true);
    if (!at_once) feed->work_.notify_all();
  }
}

void Feed::plan_ahead(FeedNode& root, Limits limits, NameRule erased) {
  plan_.emplace(limits.plan, root);
  erased_ = erased;
  first_threads_ = limits.first_threads;
  most_threads_ = limits.most_threads;
  most_held_ = limits.most_held;
}

// Lists the beginning of the directory open as handle into listed and
// children: at most MOST_LISTED_AHEAD bytes, fewer once stopping is set.
void Feed::list_ahead(const std::shared_ptr<Handle>& handle, FeedNode& node,
                      std::vector<char>& buffer, ListedAhead& listed, FeedNodes& children) {
  const int fd = handle->fd();
  std::uint32_t records = 0;
  while (!stopping_ && listed.records.size() < MOST_LISTED_AHEAD) {
    const ssize_t size = getdents64(fd, buffer.data(), buffer.size());
    if (size <= 0) {
      listed.end = size == 0 ? ListedAhead::End::exhausted : ListedAhead::End::failed;
      listed.error = size == 0 ? 0 : errno;
      return;
    }
    const std::string_view batch(buffer.data(), static_cast<std::size_t>(size));
    look_up(fd, batch, records, listed.looked_up);
    records += find_directories(batch, records, node, handle, children);
    listed.records.insert(listed.records.end(), batch.begin(), batch.end());
    if (ends_listing(batch.data(), batch.size())) {
      listed.end = ListedAhead::End::exhausted;
      return;
    }
  }
}

// The entries of a batch the walk will erase are looked up now: their write
// protection decides the erase, and their inodes, which the erase needs,
// are read into the system's caches meanwhile. As far as the walk's
// allowance of descriptors lets them, they are held open.
void Feed::look_up(int fd, std::string_view batch, std::uint32_t first_record,
                   std::vector<LookedUp>& looked_up) {
  std::uint32_t record = first_record;
  for (std::size_t offset = 0; offset < batch.size(); ++record) {
    const DirentRecord entry = read_dirent(batch.data() + offset);
    offset += entry.length;
    if (entry.type == DT_DIR || erased_ == nullptr || !erased_(entry.name)) continue;
    const int file = openat(fd, entry.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) continue;
    const std::optional<bool> is = write_protected(file, "");
    std::shared_ptr<Handle> held = hold(file);
    if (is) looked_up.push_back({record, *is, std::move(held)});
  }
}

// A file held counts until the last holder lets go of it; beyond the most
// that may be held, it is let go of at once.
std::shared_ptr<Handle> Feed::hold(int fd) {
  if (held_->fetch_add(1) >= most_held_) {
    held_->fetch_sub(1);
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<Handle>(new Handle(fd), [count = held_](Handle* handle) {
    delete handle;
    count->fetch_sub(1);
  });
}

void Feed::close_later(std::shared_ptr<Handle> held) {
  const std::lock_guard lock(mutex_);
  if (stopping_) return;
  closing_.push_back(std::move(held));
  if (idle_ > 0) work_.notify_one();
}

bool Feed::start() {
  stop_feeds_when_the_program_stops();
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < first_threads_; ++i) {
    if (!start_thread()) break;
  }
  plan_->use_window(WINDOW_PER_THREAD * threads_);
  if (threads_ == 0) return false;
  enrol(this);
  return true;
}

// What was erased and still held is let go of here.
void Feed::stop() {
  withdraw(this);
  std::vector<std::shared_ptr<Handle>> erased;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    if (plan_) plan_->drop_everything();
    erased.swap(closing_);
  }
  work_.notify_all();
}

void Feed::wait_for(std::unique_lock<PlanLock>& lock, const FeedNode& node, FeedNode::State busy) {
  walk_waits_ = true;
  walk_.wait(lock, [&] { return node.state != busy; });
  walk_waits_ = false;
}

// Threads resting for want of room are woken once half the window is free
// again, not for every directory the walk takes.
void Feed::work_may_wait() {
  if (idle_ > 0 && plan_->ahead() <= plan_->window() / 2) work_.notify_one();
}

// Threads take no signal: those sent to the process are the program
// thread's to handle. They hold the Feed until they end. Under the lock.
bool Feed::start_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, THREAD_STACK);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  sigset_t every_signal;
  sigset_t kept;
  sigfillset(&every_signal);
  pthread_sigmask(SIG_BLOCK, &every_signal, &kept);
  auto* held = new (std::nothrow) std::shared_ptr<Feed>(shared_from_this());
  pthread_t thread;
  const bool started =
      held != nullptr && pthread_create(&thread, &attributes, thread_main, held) == 0;
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete held;
    return false;
  }
  pthread_setname_np(thread, "zarvelin-io");
  ++threads_;
  return true;
}

// Short of memory, a directory is left to the walk (see serve); under the
// lock, a thread gives up quietly and the walk goes on without it.
void* Feed::thread_main(void* held) {
  const std::unique_ptr<std::shared_ptr<Feed>> feed(static_cast<std::shared_ptr<Feed>*>(held));
  let_this_thread_fail_allocations();
  try {
    (*feed)->serve();
  } catch (const std::bad_alloc&) {
    const std::lock_guard lock((*feed)->mutex_);
    --(*feed)->threads_;
  }
  return nullptr;
}

// Erased files are let go of first, outside the lock: freeing them may wait
// for the disk.
std::optional<std::shared_ptr<FeedNode>> Feed::next_work(std::unique_lock<PlanLock>& lock) {
  while (!stopping_) {
    if (!closing_.empty()) {
      std::vector<std::shared_ptr<Handle>> erased = std::move(closing_);
      closing_.clear();
      lock.unlock();
      erased.clear();
      lock.lock();
      continue;
    }
    if (std::shared_ptr<FeedNode> node = plan_->next()) return node;
    ++idle_;
    work_.wait(lock);
    --idle_;
  }
  return std::nullopt;
}

void Feed::serve() {
  std::vector<char> buffer(READ_SIZE);
  std::unique_lock lock(mutex_);
  while (std::optional<std::shared_ptr<FeedNode>> work = next_work(lock)) {
    const auto began = std::chrono::steady_clock::now();
    open_and_list(lock, *work, buffer);
    done(std::chrono::steady_clock::now() - began);
  }
  --threads_;
}

// Opens node and, once the walk may enter it, lists it. Called and
// returning with the lock held; the system is asked without it. A thread
// short of memory leaves a directory it could not open to the walk, and one
// it could not list to be listed from its beginning by the walk.
void Feed::open_and_list(std::unique_lock<PlanLock>& lock, const std::shared_ptr<FeedNode>& node,
                         std::vector<char>& buffer) {
  // Held for the call only: a waiting entry alone keeps its parent's.
  const std::shared_ptr<Handle> parent = std::move(node->parent_handle);
  lock.unlock();
  std::optional<OpenedAhead> opened;
  int error = ENOMEM;
  try {
    opened = open_ahead(parent.get(), *node, error);
  } catch (const std::bad_alloc&) {
    opened.reset();
  }
  lock.lock();
  if (!opened) {
    plan_->failed(*node, error);
    return tell_walk(*node);
  }
  // The thread's own hold: the walk may let go of the descriptor meanwhile.
  const std::shared_ptr<Handle> handle = opened->handle;
  plan_->opened(*node, std::move(*opened));
  tell_walk(*node);
  if (node->state != FeedNode::State::listing) return;
  lock.unlock();
  ListedAhead listed;
  FeedNodes children;
  try {
    list_ahead(handle, *node, buffer, listed, children);
  } catch (const std::bad_alloc&) {
    listed = {};
    children.clear();
    lseek(handle->fd(), 0, SEEK_SET);
  }
  lock.lock();
  plan_->listed(*node, std::move(listed), std::move(children));
  tell_walk(*node);
}

// The directory node names below parent (which may have been closed for
// want of descriptors), opened as the walk's probe would open it; nullopt
// with the errno in error when it does not open.
std::optional<OpenedAhead> Feed::open_ahead(const Handle* parent, FeedNode& node, int& error) {
  if (parent == nullptr) {
    error = EBADF;
    return std::nullopt;
  }
  const Opened opened = open_listable_or_searchable([&](int flags) {
    return open_entry_beneath(parent->fd(), node.name.c_str(), flags, true, node.search_granted);
  });
  if (opened.fd < 0) {
    error = errno;
    return std::nullopt;
  }
  return OpenedAhead{std::make_shared<Handle>(opened.fd), opened.flags, opened.search_only};
}

// The walk may be waiting for this node (lock held).
void Feed::tell_walk(const FeedNode& node) {
  if (node.taken && walk_waits_) walk_.notify_one();
}

// Idle threads may find work in what it listed; and slow listings call for
// more threads.
void Feed::done(std::chrono::steady_clock::duration took) {
  if (idle_ > 0 && plan_->has_room()) work_.notify_one();
  slow_in_a_row_ = took > SLOW_LISTING ? slow_in_a_row_ + 1 : 0;
  plan_->spare_next(took <= SLOW_LISTING);
  if (slow_in_a_row_ >= SLOW_BEFORE_ONE_MORE && idle_ == 0 && threads_ < most_threads_ &&
      plan_->has_room()) {
    slow_in_a_row_ = 0;
    start_thread();
    plan_->use_window(WINDOW_PER_THREAD * threads_);
  }
}

}  // namespace platform
