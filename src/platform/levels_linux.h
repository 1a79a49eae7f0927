// Only Linux code (the process's descriptors are counted in /proc/self/fd):
// the directories one walk is in, kept within the process's descriptor
// limit. Each directory the walk is in is a Level; while the walk is further
// down, the descriptor of a shallow Level may be closed, the root's
// included, and it is opened again when the walk comes back to it: through
// ".." of the child the walk returns from, or down the names of its
// ancestors (a root by its path), checked to be the same directory, its
// listing resumed where it left off.
//
// Levels and Level belong to the program's thread. A Level's descriptor is
// a Handle kept in its FeedNode. The entries below it that the walk's I/O
// threads are to open hold a copy, which keeps the descriptor open until
// its last holder lets it go: a Level closed for want of descriptors makes
// them let go of it (under the plan's lock).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/feed_plan.h"

namespace platform {

// Opens a path of any length: a path the system refuses as too long is
// opened one component at a time, following symbolic links as open does.
int open_path(const std::string& path, int flags);

inline bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// One open descriptor of a directory. Shared: whoever lets go last closes
// it, on whichever thread that is.
class Handle {
 public:
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

class Level;

// The Levels of one walk that hold a descriptor, and how many may.
class Levels {
 public:
  // guard: the lock of the plan of the walk's I/O threads.
  explicit Levels(PlanLock& guard) : guard_(guard) {}
  Levels(const Levels&) = delete;
  Levels& operator=(const Levels&) = delete;

  // Worked out when the walk's root is opened: what the limit leaves beside
  // the descriptors the process holds already (reading the limit is a
  // system call, too many to make for every directory entered).
  void work_out_allowance();

  std::size_t open_count() const { return open_.size(); }
  std::size_t budget() const { return allowed_; }
  // Descriptors others hold beside the levels (the walk's I/O threads) are
  // taken from what the levels may hold, when at least `beside` levels may
  // still be held; false, and nothing taken, otherwise.
  bool set_aside(std::size_t descriptors, std::size_t beside);
  void take_back(std::size_t descriptors);

 private:
  friend class Level;

  template <typename Open>
  int open_with_room(const Level* keep, Open open);
  void make_room(const Level* keep);
  bool room_after_refusal(const Level* keep);
  bool close_shallowest(const Level* keep);
  void forget(const Level* level);

  PlanLock& guard_;
  // Every Level that holds a descriptor, in the order they were opened.
  std::vector<Level*> open_;
  std::size_t allowed_ = 0;
};

class Level {
 public:
  // A root of a walk, opened from path; node holds its handle and flags.
  static std::shared_ptr<Level> root(Levels& levels, std::shared_ptr<FeedNode> node,
                                     std::string path);
  // A directory entered below parent; node (its entry's) holds its handle
  // and flags.
  static std::shared_ptr<Level> below(std::shared_ptr<Level> parent,
                                      std::shared_ptr<FeedNode> node);
  // A new descriptor below parent: open(parent's descriptor), a function
  // returning a descriptor or -1 with errno. When the walk holds as many
  // levels as it may, or the system refuses a descriptor for want of them,
  // other levels (never parent) are closed first. -1 with errno when open
  // fails, EMFILE or ENFILE when even closing every other level left no
  // descriptor free.
  template <typename Open>
  static int open_below(Level& parent, Open open);

  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  ~Level();

  // The open descriptor, positioned where its listing stood when it was
  // closed. -1 with errno when it cannot be opened again, or when what its
  // name leads to now is another directory (ENOENT then).
  int fd();
  bool is_open() const { return node_->handle != nullptr; }

  // Whether the directory of this device and inode is this level or one of
  // the levels above it: entering it would walk a loop. Each level's
  // identity is asked of the system once, and only when this is asked.
  bool repeats(dev_t device, ino_t inode);

  // 0 for a root, 1 for its subdirectories, ...
  std::size_t depth() const { return node_->depth; }
  FeedNode& node() const { return *node_; }
  Levels& levels() const { return levels_; }

 private:
  // What tells one directory from another: a reopened Level must be the
  // same, and no level may repeat an ancestor.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };

  friend class Levels;

  Level(Levels& levels, std::shared_ptr<Level> parent, std::shared_ptr<FeedNode> node,
        std::string path);

  const std::optional<Identity>& identity();
  int reopen();
  int open_again();
  bool take(int fd);
  void hold(int fd);
  void let_go();
  void reopen_through_child(int child_fd);
  void close_descriptor();

  // The entry name below the parent; a root's path.
  const std::string& name() const { return parent_ ? node_->name : path_; }

  Levels& levels_;
  std::shared_ptr<Level> parent_;
  std::shared_ptr<FeedNode> node_;
  // A root's path; empty below a root.
  std::string path_;
  int flags_;
  std::optional<Identity> identity_;
  // Where the listing stood when the descriptor was closed; -1 for none.
  off_t resume_at_ = -1;
};

template <typename Open>
int Levels::open_with_room(const Level* keep, Open open) {
  make_room(keep);
  for (;;) {
    const int fd = open();
    if (fd >= 0 || !out_of_descriptors(errno)) return fd;
    if (!room_after_refusal(keep)) return -1;
  }
}

template <typename Open>
int Level::open_below(Level& parent, Open open) {
  const int parent_fd = parent.fd();
  if (parent_fd < 0) return -1;
  return parent.levels_.open_with_room(&parent, [&] { return open(parent_fd); });
}

}  // namespace platform
