// Only Linux code (openat2, getdents64, statx): the I/O threads of one walk.
//
// They open the directories the walk will enter next, in its order and no
// more than a window ahead of it (feed_plan.h), each one relative to its
// parent's open descriptor with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_XDEV on "name/." (no link followed, no mount point crossed,
// and "." looked up inside, so it must be searchable, exactly as the walk's
// own probe asks), leave the descriptor in the directory's FeedNode, then
// list the beginning of it, look up the entries the walk will erase (so
// that the erase finds them in the system's caches), and leave the listing
// there too. The walk takes the descriptor when its probe comes to the
// entry, and the listing when it lists the directory: it shows that it
// entered a directory while the directory is still being read, and it
// never opens or lists that directory again. They never delete, never
// touch the console, the keys or a tally.
//
// Nothing ever waits for them but the walk at a directory it needs: the
// walk's end and every stop only ask them to stop. A thread held in the
// kernel (a directory that never answers) keeps the Feed, the node it
// works on and the parent's descriptor alive until the call returns, then
// throws its result away and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/feed_plan.h"
#include "platform/files.h"

namespace platform {

class Feed : public std::enable_shared_from_this<Feed> {
 public:
  struct Limits {
    FeedPlan::Limits plan;
    // Threads started at first, and at most.
    std::size_t first_threads;
    std::size_t most_threads;
    // Files to erase held open ahead of the walk, at most.
    std::size_t most_held;
  };

  Feed() = default;
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The lock that guards the plan and its nodes.
  PlanLock& guard() { return mutex_; }
  // Valid once started; under the lock.
  FeedPlan& plan() { return *plan_; }

  // The plan begins, the walk being in root; no thread runs yet.
  void plan_ahead(FeedNode& root, Limits limits, NameRule erased);
  // Starts the first threads; false when not even one could be started
  // (the walk then goes on alone).
  bool start();
  // Asks the threads to stop and lets go of everything ahead of the walk;
  // never waits for a thread.
  void stop();

  // The walk needs node, which a thread is opening or listing (busy): waits
  // until that is done (lock held on return).
  void wait_for(std::unique_lock<PlanLock>& lock, const FeedNode& node, FeedNode::State busy);
  // There may be new work, or new room in the window (lock held).
  void work_may_wait();
  // An erased file a thread held: a thread lets go of it.
  void close_later(std::shared_ptr<Handle> held);

 private:
  static void* thread_main(void* feed);
  bool start_thread();
  void serve();
  std::optional<std::shared_ptr<FeedNode>> next_work(std::unique_lock<PlanLock>& lock);
  void open_and_list(std::unique_lock<PlanLock>& lock, const std::shared_ptr<FeedNode>& node,
                     std::vector<char>& buffer);
  std::optional<OpenedAhead> open_ahead(const Handle* parent, FeedNode& node, int& error);
  void list_ahead(const std::shared_ptr<Handle>& handle, FeedNode& node, std::vector<char>& buffer,
                  ListedAhead& listed, FeedNodes& children);
  void look_up(int fd, std::string_view batch, std::uint32_t first_record,
               std::vector<LookedUp>& looked_up);
  std::shared_ptr<Handle> hold(int fd);
  void tell_walk(const FeedNode& node);
  void done(std::chrono::steady_clock::duration took);
  friend void ask_every_feed_to_stop(bool at_once);

  PlanLock mutex_;
  std::condition_variable_any work_;
  std::condition_variable_any walk_;
  std::optional<FeedPlan> plan_;
  NameRule erased_ = nullptr;
  std::size_t first_threads_ = 0;
  std::size_t most_threads_ = 0;
  // Files held for the walk's erases, and how many may be; those erased,
  // for a thread to let go of.
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t most_held_ = 0;
  std::vector<std::shared_ptr<Handle>> closing_;
  // Under the lock, but read without it between calls of a listing, and set
  // without it by a stop that cannot take the lock.
  std::atomic<bool> stopping_ = false;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool walk_waits_ = false;
  // Directories that were slow to open and list, in a row, among all
  // threads.
  int slow_in_a_row_ = 0;
};

// The one piece of process-wide state of the walk's part of the platform:
// which feeds run now, so that a stop, which has no walk in hand, can ask
// their threads to stop. at_once: from a fault handler, where no lock may
// be taken.
void ask_every_feed_to_stop(bool at_once);

}  // namespace platform
