// What the helpers that read directories ahead of the walk do next: the
// directories they know of, in the walk's own order (depth first, each
// directory's entries in listing order), kept a bounded distance ahead of
// the walk. No threads and no system calls here: the caller holds the lock
// and does the reading.
//
// A directory's place in the walk's order is the path of its entries'
// record numbers in their listings, from the root down: the walk counts the
// records of its listings as the helpers count theirs, so both name a
// directory the same way without comparing names or asking the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A directory the helpers know of. The root has no parent, depth 0 and an
// empty name. Every copy and release of a shared_ptr to one is made under
// the lock that guards the plan, which is why a chain of parents can be let
// go one at a time.
struct AheadDir {
  AheadDir(std::shared_ptr<AheadDir> parent, std::string name, std::uint32_t record);
  ~AheadDir();
  AheadDir(const AheadDir&) = delete;
  AheadDir& operator=(const AheadDir&) = delete;

  std::shared_ptr<AheadDir> parent;
  std::string name;
  // The number of its entry's record in the parent's listing, from 0.
  std::uint32_t record = 0;
  std::uint32_t depth = 0;
  // Of its path below the root, "a/b/c".
  std::size_t path_length = 0;

  // Its path below the root ("." for the root itself).
  std::string path() const;
};

// Where a directory stands against the walk's position, the directory the
// walk entered last.
enum class WalkOrder {
  passed,   // the walk is past it and will not come back
  reached,  // the walk is in it or below it: the rest of it is still ahead
  ahead,    // the walk has not come to it yet
};

WalkOrder order_against(const AheadDir& dir, const std::vector<std::uint32_t>& walk);

// One piece of a helper's work: list dir, from its listing position resume
// (0: its start, whose first record is number 0) and record first_record on,
// noting at most most_children subdirectories.
struct AheadWork {
  std::shared_ptr<AheadDir> dir;
  std::int64_t resume = 0;
  std::uint32_t first_record = 0;
  std::size_t most_children = 0;
};

// What listing a piece of work found: the subdirectories (and entries that
// may be ones) in listing order, and where the listing stopped when it
// noted as many as it might.
struct AheadFound {
  struct Child {
    std::string name;
    std::uint32_t record;
  };
  struct Rest {
    std::int64_t resume;
    std::uint32_t first_record;
  };
  std::vector<Child> children;
  std::optional<Rest> rest;
};

class ReadAheadPlan {
 public:
  struct Limits {
    // Directories read ahead (or being read) that the walk has not reached.
    std::size_t window;
    // Pieces of work waiting, beyond which a listing notes one subdirectory
    // at a time.
    std::size_t most_waiting;
    // Subdirectories one piece of work notes before the rest of its listing
    // becomes a piece of work of its own.
    std::size_t children_per_work;
    // Paths longer than this cannot be opened: nothing below is read.
    std::size_t longest_path;
  };

  // The plan starts with the root's listing as its one piece of work.
  explicit ReadAheadPlan(Limits limits);

  // The walk entered a directory depth levels below the root (1 for the
  // root's own subdirectories) through record number record of its
  // parent's listing.
  void walk_entered(std::uint32_t depth, std::uint32_t record);
  // How many directories the walk has entered.
  std::uint64_t entered() const { return entered_; }

  // The next piece of work: the first in the walk's order that the walk has
  // not passed (those it passed are dropped), when the window has room.
  // nullopt when there is none or the window is full.
  std::optional<AheadWork> take();
  // A helper finished work (taken from this plan) and found this.
  void finished(AheadWork work, const AheadFound& found);
  // A helper gave up on work it could not read.
  void abandoned(AheadWork work);

  // Why take() gave nothing.
  bool window_full() const;
  bool has_work() const { return !waiting_.empty(); }

 private:
  // Directories read ahead, or being read, that the walk has not reached.
  std::size_t ahead() const { return read_ahead_.size() + being_read_; }
  void forget_what_the_walk_reached();

  Limits limits_;
  // Work in the walk's order from the back: the last is the first to do.
  std::vector<AheadWork> waiting_;
  // Directories read whose entries the walk had not reached when last
  // looked at.
  std::vector<std::shared_ptr<AheadDir>> read_ahead_;
  std::size_t being_read_ = 0;
  // Record numbers of the directory the walk entered last, from the root
  // down.
  std::vector<std::uint32_t> walk_;
  std::uint64_t entered_ = 0;
};

}  // namespace platform
