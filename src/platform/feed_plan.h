// What a walk's I/O threads open next: the directories the walk will enter,
// in its own order (depth first, each directory's entries in listing order),
// no more than a window ahead of it. No threads and no system calls here:
// the caller holds the lock that guards the plan and every FeedNode in it,
// and does the opening and listing.
//
// The plan is a tree. Its spine is the walk's path, from the root to the
// directory the walk is in, each node owned by the walk's Level for it.
// Below the spine hang the directories ahead of the walk, each owned by its
// parent's `children`, in record order: known from a listing (waiting),
// being opened by an I/O thread (opening), opened and being listed by it
// (listing), opened and listed (ready), or found not to open (failed). In
// the walk's order every directory below a node comes before that node's
// later children, so the first waiting directory in the walk's order is
// found looking down before looking up.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// An open descriptor of a directory (levels_linux.h); the plan only holds
// and lets go of them.
class Handle;

// An entry the walk will erase, looked up as its directory was listed: its
// record's number, whether it was write-protected then, and (as far as
// descriptors allow) the file itself held open (O_PATH). Held, its inode
// outlives the walk's unlink, and freeing it (reading the file system's
// bitmaps, on a cold disk a wait) is left to an I/O thread.
struct LookedUp {
  std::uint32_t record;
  bool write_protected;
  std::shared_ptr<Handle> held;
};

// What an I/O thread read of a directory's listing: records as getdents64
// returns them, the entries in them the walk will erase, looked up, and how
// the listing stood after them.
struct ListedAhead {
  enum class End { more, exhausted, failed };
  std::vector<char> records;
  std::vector<LookedUp> looked_up;
  End end = End::more;
  // failed: the errno of the read that failed.
  int error = 0;
};

// The lock of a plan: held for well under a microsecond at a time, by the
// walk and its threads in turn, so it spins a little before it sleeps (a
// context switch every time it is met held would cost more than the work).
class PlanLock {
 public:
  PlanLock();
  ~PlanLock();
  PlanLock(const PlanLock&) = delete;
  PlanLock& operator=(const PlanLock&) = delete;
  void lock();
  void unlock();
  bool try_lock();

 private:
  pthread_mutex_t mutex_;
};

struct FeedNode;
using FeedNodes = std::vector<std::shared_ptr<FeedNode>>;

// What an I/O thread found opening a directory: its descriptor and the
// flags it was opened with (O_PATH for one that may be searched but not
// read, which has no listing).
struct OpenedAhead {
  std::shared_ptr<Handle> handle;
  int flags = 0;
  bool search_only = false;
};

// One directory known to a walk. Everything but the first five fields is
// guarded by the lock of the plan it is in.
struct FeedNode {
  // Listing: opened, so the walk may enter it (its probe needs no more),
  // while the thread still reads the beginning of its listing, which the
  // walk waits for only when it lists the directory.
  enum class State { waiting, opening, listing, ready, failed };

  FeedNode(FeedNode* parent, std::string name, std::uint32_t record);
  FeedNode(const FeedNode&) = delete;
  FeedNode& operator=(const FeedNode&) = delete;

  // Valid while the node is in a plan: a parent leaves the plan only after
  // every node below it has.
  FeedNode* const parent;
  const std::string name;
  // The number of its entry's record in the parent's listing.
  const std::uint32_t record;
  const std::size_t depth;
  // Whether the process may search every directory of the node's file
  // system anyway: set for a root or a mount point, the same below it.
  bool search_granted;

  State state = State::waiting;
  // Handed to the walk, which owns it from then on.
  bool taken = false;
  // Let go of by the plan: whatever an I/O thread finds for it is thrown
  // away.
  bool dropped = false;
  // Counted in the window (opening or ready, and not yet taken).
  bool counted = false;
  // The parent's descriptor, which an I/O thread opens it below: given when
  // the node is made, held while it waits, let go of when a thread or the
  // walk takes it, or when the walk closes the parent's for want of
  // descriptors (the walk then opens the node itself).
  std::shared_ptr<Handle> parent_handle;
  // Opened: the descriptor, and the flags it was opened with; a directory
  // that may be searched but not read was opened O_PATH and has no listing.
  // On the walk's path, the walk's alone.
  std::shared_ptr<Handle> handle;
  int flags = 0;
  bool search_only = false;
  // Failed: the errno the opening failed with.
  int error = 0;
  // Ready: the beginning of its listing (the rest is read from the handle).
  ListedAhead listed;

  // Opened, by the walk or a thread: it may be entered.
  bool is_open() const { return state == State::listing || state == State::ready; }
  // The entries of its listing known so far that may be directories and
  // that the walk has not probed, in record order, from first_child on (a
  // queue that costs nothing while empty, as it is for most directories on
  // the walk's path); its own place in its parent's.
  FeedNodes children;
  std::size_t first_child = 0;
  std::size_t index = 0;
  // Waiting directories below it (counted in the nodes ahead of the walk,
  // not on its path), and no child before first_pending is one or has any:
  // the next one to open is found without looking at what was opened
  // already.
  std::size_t waiting_below = 0;
  std::size_t first_pending = 0;
};

// node's descriptor is closed: the entries below it that wait to be opened
// let go of it too. Under the plan's lock.
void forget_parent_handle(FeedNode& node);

class FeedPlan {
 public:
  struct Limits {
    // Directories opening or opened ahead of the walk and not yet taken:
    // each holds a descriptor.
    std::size_t window;
    // Bytes of listings read ahead and not yet taken.
    std::size_t bytes;
    // How many levels of the walk's path, from the directory it is in up,
    // are looked at for work; what lies further up waits until the walk
    // comes back closer to it.
    std::size_t climb;
  };

  // The walk begins in root, which it owns.
  FeedPlan(Limits limits, FeedNode& root);

  // ---- What the walk tells ----

  // Entries of node's listing that the walk read itself and that may be
  // directories (nodes below it). node is the directory the walk is in.
  void found(FeedNode& node, FeedNodes children);
  // The walk probes entry record of the directory in: the node known for
  // it, handed over (taken), or null. Nodes of earlier records are passed:
  // dropped.
  std::shared_ptr<FeedNode> take(FeedNode& in, std::uint32_t record);
  // The walk entered node (taken, or made by the walk itself).
  void entered(FeedNode& node);
  // The walk left node: what is still ahead below it is dropped, and so is
  // what a thread may still be listing of it.
  void left(FeedNode& node);
  // The walk ended: everything ahead is dropped.
  void drop_everything();

  // ---- What the I/O threads ask and tell ----

  // The first waiting directory in the walk's order, when the window has
  // room: now opening. Null when there is none or no room.
  std::shared_ptr<FeedNode> next();
  // An I/O thread opened node, and is to list it (listing) unless there is
  // nothing to list (a directory that may not be read, or one dropped
  // meanwhile: ready); or it could not (error: the errno).
  void opened(FeedNode& node, OpenedAhead found);
  void failed(FeedNode& node, int error);
  // The thread read the beginning of node's listing: the records, and the
  // entries among them that may be directories (nodes below it, waiting).
  // A node dropped meanwhile keeps nothing of it.
  void listed(FeedNode& node, ListedAhead listed, FeedNodes children);

  bool has_room() const { return ahead_ < window_ && bytes_ < limits_.bytes; }
  std::size_t ahead() const { return ahead_; }
  std::size_t window() const { return window_; }
  // The window in use, at most the limit's: as far ahead as keeps the
  // threads busy. Directories read from the caches want little; a share's,
  // each a wait, a window the size of the requests in flight.
  void use_window(std::size_t window) { window_ = std::min(window, limits_.window); }
  // Where directories open in microseconds the walk opens the next one
  // itself while a thread opens the one after it: neither waits for the
  // other. Where each is a wait, the threads open everything.
  void spare_next(bool spare) { spare_next_ = spare; }

 private:
  std::shared_ptr<FeedNode> first_waiting_below(FeedNode& node);
  void add_children(FeedNode& node, FeedNodes children);
  void uncount(FeedNode& node);
  void uncount_below(FeedNode& node);
  void drop(FeedNode& node);
  void drop_children(FeedNode& node);

  Limits limits_;
  std::size_t window_;
  bool spare_next_ = false;
  const FeedNode* spared_ = nullptr;
  // The walk's path: the root first, the directory the walk is in last.
  std::vector<FeedNode*> path_;
  std::size_t ahead_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace platform
