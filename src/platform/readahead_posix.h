// Only POSIX (Linux) code: helper threads that read the directories a walk
// will enter next, so that the walk finds them in the system's caches.
//
// Helpers only read: they open and list directories and look up the
// entries named THUMBS.DB, then throw what they read away; the walk opens
// and lists everything again itself, served from the caches. They never
// delete, never touch the console, the keys or a tally. They go no further
// than the walk itself would: every directory is opened below the root with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV, so no symbolic
// link is followed and no mount point crossed (mounted file systems are
// left to the walk), and "." is looked up inside it, so it must be
// searchable as for the walk.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/readahead_plan.h"

namespace platform {

class ReadAhead {
 public:
  // Starts the helpers below the root directory open as root_fd, when the
  // system can give them threads and the descriptors they need can be spared
  // with room to spare for the walk; nullptr otherwise.
  // One walk is read ahead of at a time: nullptr too while another's
  // helpers run.
  static std::unique_ptr<ReadAhead> start(int root_fd);
  // The one running, if any.
  static ReadAhead* current();
  // Stops and joins the helpers, gives their descriptors back.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The walk entered a directory depth levels below the root through
  // record number record of its parent's listing.
  void walk_entered(std::uint32_t depth, std::uint32_t record);
  // Stops and joins the helpers now.
  void stop();
  // Only tells them to stop, as a signal handler may: each stops at its
  // next batch of entries.
  void ask_to_stop();

 private:
  ReadAhead(int base_fd, std::size_t descriptors);

  void start_helpers();
  static void* helper_main(void* self);
  void help();
  // The next piece of work, waiting for one while there is none or the
  // window is full; nullopt once stopping.
  std::optional<AheadWork> next_work(std::unique_lock<std::mutex>& lock);

  // The root, opened again (O_PATH) for the helpers' own lookups.
  int base_fd_;
  // Set aside from the walk's: one per helper and the base.
  std::size_t descriptors_;
  std::vector<pthread_t> helpers_;

  std::mutex mutex_;
  std::condition_variable wake_;
  ReadAheadPlan plan_;
  // Set under the lock; read without it too, between batches of a listing.
  std::atomic<bool> stopping_ = false;
  std::size_t idle_ = 0;
  // Directories read from the caches in a row, by all helpers; while
  // paused_until_ lies ahead they rest, and the next pause lasts pause_.
  void count_read(bool from_disk);
  int cached_in_a_row_ = 0;
  std::chrono::steady_clock::time_point paused_until_;
  std::chrono::milliseconds pause_;
  // Helpers that found the window full wait until the walk has entered
  // this many directories.
  std::uint64_t wake_when_entered_ = 0;
  bool waiting_for_walk_ = false;
};

}  // namespace platform
