// Only POSIX code: the walk's open directories kept within the process's
// descriptor limit. Each directory of a walk is a Level; while the walk is
// further down, the descriptor of a shallow Level may be closed, the root's
// included, and it is opened again when the walk comes back to it: through
// ".." of the child the walk returns from, or down the names of its
// ancestors (a root by its path), checked to be the same directory, its
// listing resumed where it left off.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Opens a path of any length: a path the system refuses as too long is
// opened one component at a time, following symbolic links as open does.
int open_path(const std::string& path, int flags);

class Level {
 public:
  // A root of a walk, opened from path with flags. How many descriptors the
  // walk may hold is worked out again for every walk: what the limit leaves
  // beside the descriptors the process holds already.
  static std::shared_ptr<Level> root(int fd, std::string path, int flags);
  // A new descriptor below parent: open(parent's descriptor), a function
  // returning a descriptor or -1 with errno. When the walk holds as many
  // levels as it may, or the system refuses a descriptor for want of them,
  // other levels (never parent) are closed first. -1 with errno when open
  // fails, EMFILE or ENFILE when even closing every other level left no
  // descriptor free.
  template <typename Open>
  static int open_below(Level& parent, Open open);
  // The Level for a descriptor that open_below returned for parent's entry
  // name; flags must be those it was opened with.
  static std::shared_ptr<Level> below(std::shared_ptr<Level> parent, std::string name, int fd,
                                      int flags);

  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  ~Level();

  // The open descriptor, positioned where its listing stood when it was
  // closed. -1 with errno when it cannot be opened again, or when what its
  // name leads to now is another directory (ENOENT then).
  int fd();
  bool is_open() const { return fd_ >= 0; }

  // Whether the directory of this device and inode is this level or one of
  // the levels above it: entering it would walk a loop. Each level's
  // identity is asked of the system once, and only when this is asked.
  bool repeats(dev_t device, ino_t inode);

  // How many Levels hold a descriptor now, and how many may.
  static std::size_t open_count();
  static std::size_t budget();
  // Descriptors others hold beside the levels (the helpers that read ahead
  // of the walk) are taken from what the levels may hold, when at least
  // `beside` levels may still be held; false, and nothing taken, otherwise.
  static bool set_aside(std::size_t descriptors, std::size_t beside);
  static void take_back(std::size_t descriptors);

  // 0 for a root, 1 for its subdirectories, ...
  std::size_t depth() const { return depth_; }

 private:
  // What tells one directory from another: a reopened Level must be the
  // same, and no level may repeat an ancestor.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };

  Level(int fd, std::shared_ptr<Level> parent, std::string name, int flags);

  template <typename Open>
  static int open_with_room(const Level* keep, Open open);
  static void make_room(const Level* keep);
  static bool room_after_refusal(const Level* keep);

  const std::optional<Identity>& identity();
  int reopen();
  int open_again();
  bool take(int fd);
  void reopen_through_child(int child_fd);
  void close_descriptor();
  static bool close_shallowest(const Level* keep);

  int fd_;
  std::shared_ptr<Level> parent_;
  // The entry name below the parent; a root's path.
  std::string name_;
  int flags_;
  std::optional<Identity> identity_;
  std::size_t depth_;
  // Where the listing stood when the descriptor was closed; -1 for none.
  off_t resume_at_ = -1;
};

inline bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

template <typename Open>
int Level::open_with_room(const Level* keep, Open open) {
  make_room(keep);
  for (;;) {
    const int fd = open();
    if (fd >= 0 || !out_of_descriptors(errno)) return fd;
    if (!room_after_refusal(keep)) return -1;
  }
}

template <typename Open>
int Level::open_below(Level& parent, Open open) {
  if (parent.fd() < 0) return -1;
  return open_with_room(&parent, [&] { return open(parent.fd_); });
}

}  // namespace platform
