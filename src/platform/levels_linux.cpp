// Only Linux code: directory descriptors of a walk, closed when the process
// nears its descriptor limit and opened again from their parents.
#include "platform/levels_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Kept free beside the levels for what else a walk opens (the mount table
// at a mount point, the second descriptor of a probe without openat2), as
// far as the limit allows.
constexpr std::size_t RESERVED_DESCRIPTORS = 2;
// The level being walked and the one being entered below it.
constexpr std::size_t FEWEST_LEVELS = 2;
// Taken to be open when the process's descriptors cannot be counted.
constexpr std::size_t ASSUMED_IN_USE = 16;

constexpr int SEARCH_ONLY_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Descriptors inherited from whoever started the program count against the
// limit as much as the walk's own: those numbered below it take places a
// new descriptor could have had.
std::size_t descriptors_in_use(std::size_t below) {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return ASSUMED_IN_USE;
  const int own = dirfd(listing);
  std::size_t count = 0;
  while (const dirent* entry = readdir(listing)) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(entry->d_name, &end, 10);
    count += *end == '\0' && end != entry->d_name && number < below &&
             number != static_cast<unsigned long>(own);
  }
  closedir(listing);
  return count;
}

// open: the levels of this walk that hold a descriptor already, which the
// count of those in use includes.
std::size_t levels_the_limit_allows(std::size_t open) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto most = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t in_use = descriptors_in_use(most);
  const std::size_t free = most > in_use ? most - in_use : 0;
  const std::size_t allowed = open + free;
  return allowed > RESERVED_DESCRIPTORS + FEWEST_LEVELS ? allowed - RESERVED_DESCRIPTORS
                                                        : FEWEST_LEVELS;
}

}  // namespace

int open_path(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  int base = path.front() == '/' ? open("/", SEARCH_ONLY_FLAGS) : AT_FDCWD;
  std::size_t start = 0;
  while (base != -1) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string component = path.substr(start, end - start);
    start = end + 1;
    const bool last = path.find_first_not_of('/', end) == std::string::npos;
    if (component.empty() && !last) continue;
    const int next =
        openat(base, component.empty() ? "." : component.c_str(), last ? flags : SEARCH_ONLY_FLAGS);
    const int saved = errno;
    if (base != AT_FDCWD) close(base);
    errno = saved;
    if (last) return next;
    base = next;
  }
  return -1;
}

Handle::~Handle() {
  ::close(fd_);
}

// ---- Levels ---------------------------------------------------------------

void Levels::work_out_allowance() {
  allowed_ = levels_the_limit_allows(open_.size());
}

bool Levels::set_aside(std::size_t descriptors, std::size_t beside) {
  if (allowed_ < descriptors + beside) return false;
  allowed_ -= descriptors;
  return true;
}

void Levels::take_back(std::size_t descriptors) {
  allowed_ += descriptors;
}

void Levels::forget(const Level* level) {
  const auto found = std::find(open_.rbegin(), open_.rend(), level);
  if (found != open_.rend()) open_.erase(std::next(found).base());
}

void Levels::make_room(const Level* keep) {
  while (open_.size() >= allowed_ && close_shallowest(keep)) {
  }
}

// The system refused a descriptor with this many levels open: no more fit
// beside what else the process holds.
bool Levels::room_after_refusal(const Level* keep) {
  const int error = errno;
  allowed_ = std::max(FEWEST_LEVELS, open_.size());
  const bool closed = close_shallowest(keep);
  errno = error;
  return closed;
}

// The shallowest level is the one the walk comes back to last.
bool Levels::close_shallowest(const Level* keep) {
  Level* shallowest = nullptr;
  for (Level* level : open_) {
    if (level == keep) continue;
    if (shallowest == nullptr || level->depth() < shallowest->depth()) shallowest = level;
  }
  if (shallowest == nullptr) return false;
  shallowest->close_descriptor();
  return true;
}

// ---- Level ----------------------------------------------------------------

Level::Level(Levels& levels, std::shared_ptr<Level> parent, std::shared_ptr<FeedNode> node,
             std::string path)
    : levels_(levels),
      parent_(std::move(parent)),
      node_(std::move(node)),
      path_(std::move(path)),
      flags_(node_->flags) {
  levels_.open_.push_back(this);
}

std::shared_ptr<Level> Level::root(Levels& levels, std::shared_ptr<FeedNode> node,
                                   std::string path) {
  std::shared_ptr<Level> level(new Level(levels, nullptr, std::move(node), std::move(path)));
  levels.work_out_allowance();
  return level;
}

// A descriptor an I/O thread opened joins the walk's now: room is made for
// it as for one the walk opens.
std::shared_ptr<Level> Level::below(std::shared_ptr<Level> parent, std::shared_ptr<FeedNode> node) {
  Levels& levels = parent->levels_;
  levels.make_room(parent.get());
  return std::shared_ptr<Level>(new Level(levels, std::move(parent), std::move(node), {}));
}

// When the walk leaves a directory whose parent was closed, the parent is
// opened through "..": one call, where the names of every ancestor would
// take one each.
Level::~Level() {
  if (!is_open()) return;
  if (parent_ && !parent_->is_open()) parent_->reopen_through_child(fd());
  let_go();
}

int Level::fd() {
  const std::shared_ptr<Handle>& handle = node_->handle;
  return handle ? handle->fd() : reopen();
}

const std::optional<Level::Identity>& Level::identity() {
  struct stat info {};
  if (!identity_ && is_open() && ::fstat(fd(), &info) == 0) {
    identity_ = Identity{info.st_dev, info.st_ino};
  }
  return identity_;
}

bool Level::repeats(dev_t device, ino_t inode) {
  for (Level* level = this; level != nullptr; level = level->parent_.get()) {
    const std::optional<Identity>& known = level->identity();
    if (known && known->device == device && known->inode == inode) return true;
  }
  return false;
}

// Down from the nearest open ancestor, each closed level by its name, or
// from the root's path when every level above is closed.
int Level::reopen() {
  std::vector<Level*> closed;
  for (Level* level = this; level != nullptr && !level->is_open(); level = level->parent_.get()) {
    closed.push_back(level);
  }
  for (auto level = closed.rbegin(); level != closed.rend(); ++level) {
    if ((*level)->open_again() < 0) return -1;
  }
  return fd();
}

// A closed level whose parent is open, or a closed root.
int Level::open_again() {
  const int fd =
      parent_ ? open_below(
                    *parent_,
                    [this](int dir) { return ::openat(dir, name().c_str(), flags_ | O_NOFOLLOW); })
              : levels_.open_with_room(nullptr, [this] { return open_path(path_, flags_); });
  if (fd < 0 || !take(fd)) return -1;
  return fd;
}

// A reopened descriptor is kept only when it is the same directory, and
// only at the listing's old position.
bool Level::take(int fd) {
  struct stat info {};
  const bool same = identity_ && ::fstat(fd, &info) == 0 && info.st_dev == identity_->device &&
                    info.st_ino == identity_->inode;
  if (!same || (resume_at_ >= 0 && ::lseek(fd, resume_at_, SEEK_SET) < 0)) {
    const int error = same ? errno : ENOENT;
    ::close(fd);
    errno = error;
    return false;
  }
  hold(fd);
  return true;
}

void Level::hold(int fd) {
  node_->handle = std::make_shared<Handle>(fd);
  levels_.open_.push_back(this);
}

// The descriptor closes now, or when an I/O thread in a call on it lets it
// go.
void Level::let_go() {
  node_->handle.reset();
  levels_.forget(this);
}

void Level::reopen_through_child(int child_fd) {
  const int fd = ::openat(child_fd, "..", flags_ | O_DIRECTORY);
  if (fd >= 0) take(fd);
}

// The listing's position is kept for the reopening. A descriptor opened
// only to search the directory has no position (lseek fails): none is kept.
// The entries below it that wait for an I/O thread let go of it too: they
// are left to the walk.
void Level::close_descriptor() {
  resume_at_ = ::lseek(fd(), 0, SEEK_CUR);
  identity();
  {
    const std::lock_guard lock(levels_.guard_);
    forget_parent_handle(*node_);
  }
  let_go();
}

}  // namespace platform
