// Only Linux code: the walk below one root. Its directories are entered,
// listed and erased in by the program's thread, each named relative to its
// parent's descriptor; what the walk's I/O threads opened and listed ahead
// of it is taken over instead of being opened and listed again.
#include "platform/walk_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/dirents_linux.h"
#include "platform/entries_linux.h"
#include "platform/io_numbers.h"
#include "platform/ioerror_posix.h"

namespace platform {

namespace {

// Directories opened or opening ahead of the walk: each holds a
// descriptor, and its listing's beginning (at most 1 MiB of them all).
constexpr std::size_t WINDOW = 256;
constexpr std::size_t BYTES_AHEAD = std::size_t{1} << 20;
// Levels of the walk's path looked at for work, from the directory the
// walk is in up.
constexpr std::size_t CLIMB = 64;
constexpr std::size_t FIRST_THREADS = 1;
constexpr std::size_t MOST_THREADS = 32;
// Files to erase held open ahead of the walk.
constexpr std::size_t MOST_HELD = 64;
// The I/O threads run only where the walk may still hold this many levels
// beside their descriptors: where descriptors are scarce, they are the
// walk's.
constexpr std::size_t LEVELS_BESIDE_FEED = 16;
// Below this many descriptors for the window, the threads are not worth
// starting.
constexpr std::size_t SMALLEST_WINDOW = 8;

// A build for the benchmarks times the walk alone.
#ifdef ZARVELIN_WALK_ALONE
constexpr bool WALK_ALONE = true;
#else
constexpr bool WALK_ALONE = false;
#endif

// errno values after which an I/O thread's failure says nothing of the
// directory: the walk tries itself.
bool says_nothing(int error) {
  return out_of_descriptors(error) || error == ENOMEM || error == EBADF || error == EINTR ||
         error == EAGAIN;
}

std::uint16_t probe_error(int error) {
  // The entry itself is not a directory (ENOTDIR) or is a symbolic link
  // (ELOOP): a directory change naming a file.
  if (error == ENOTDIR || error == ELOOP) return NOT_A_DIRECTORY;
  return directory_change_error(error);
}

// Without openat2: the entry alone (never a link), then "." inside it,
// which asks the same search right as the one call does.
int open_entry_in_two_calls(int dir_fd, const char* name, int flags) {
  const int entry = openat(dir_fd, name, SEARCH_ONLY_FLAGS | O_NOFOLLOW);
  if (entry < 0) return -1;
  const int fd = openat(entry, ".", flags);
  const int error = errno;
  close(entry);
  errno = error;
  return fd;
}

// A listing's number for errno: a directory gone since it was opened (its
// level reopened in vain) has nothing more to list, as an exhausted one.
std::uint16_t listing_error_number(int error) {
  const std::uint16_t number = io_error_number(error);
  return number == FILE_NOT_FOUND ? NO_MORE_FILES : number;
}

std::uint16_t listing_end(const ListedAhead& listed) {
  switch (listed.end) {
    case ListedAhead::End::more:
      return 0;
    case ListedAhead::End::exhausted:
      return NO_MORE_FILES;
    case ListedAhead::End::failed:
      break;
  }
  return listing_error_number(listed.error);
}

}  // namespace

struct Walk::Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool mount_root = false;
  bool mount_root_known = false;

  static Identity of(int fd) {
    struct statx info {};
    Identity identity;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &info) != 0) return identity;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    identity.mount_root_known = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
    identity.mount_root = (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return identity;
  }

  // A new file system begins at a mount root. Where the kernel does not
  // tell mount roots, a change of device is taken for one.
  bool is_mount_boundary(dev_t parent_device) const {
    if (mount_root_known) return mount_root;
    return device != parent_device;
  }
};

DirState::DirState(std::shared_ptr<Walk> owner, std::shared_ptr<Level> entered)
    : walk(std::move(owner)), level(std::move(entered)) {}

DirState::~DirState() {
  walk->left(*this);
}

Walk::Walk(bool crosses_mounts)
    : crosses_mounts_(crosses_mounts), feed_(std::make_shared<Feed>()), levels_(feed_->guard()) {}

// Its I/O threads are asked to stop; none is waited for.
Walk::~Walk() {
  if (!plans_ahead()) return;
  feed_->stop();
  levels_.take_back(set_aside_);
}

// "." is looked up inside the root, so it must be searchable, as it must be
// to become the current directory.
std::unique_ptr<DirState> Walk::open_root(const std::string& path, bool crosses_mounts,
                                          std::uint16_t& number) {
  number = PATH_NOT_FOUND;
  if (path.empty()) return nullptr;
  const std::shared_ptr<Walk> walk(new Walk(crosses_mounts));
  const std::string inside = path + "/.";
  const Opened opened =
      open_listable_or_searchable([&](int flags) { return open_path(inside, flags); });
  if (opened.fd < 0) {
    number = out_of_descriptors(errno) ? TOO_MANY_OPEN_FILES : directory_change_error(errno);
    return nullptr;
  }
  const Identity identity = Identity::of(opened.fd);
  if (walk->mounts_.on_pseudo_file_system(opened.fd, identity.device)) {
    close(opened.fd);
    number = ACCESS_DENIED;
    return nullptr;
  }
  auto node = std::make_shared<FeedNode>(nullptr, std::string(), 0);
  node->handle = std::make_shared<Handle>(opened.fd);
  node->flags = opened.flags;
  node->search_granted = search_always_granted(opened.fd);
  MountsBelow mounts =
      resolves_in_one_call() ? MountsBelow::not_known() : walk->mounts_.below_directory(opened.fd);
  std::shared_ptr<Level> level = Level::root(walk->levels_, std::move(node), inside);
  return walk->adopt(std::move(level), identity.device, opened.search_only, std::move(mounts));
}

std::unique_ptr<DirState> Walk::adopt(std::shared_ptr<Level> level, dev_t device, bool search_only,
                                      MountsBelow mounts) {
  auto state = std::make_unique<DirState>(shared_from_this(), std::move(level));
  state->device = device;
  state->listing_error = search_only ? ACCESS_DENIED : 0;
  state->mounts = std::move(mounts);
  return state;
}

void Walk::left(DirState& dir) {
  if (!plans_ahead()) return;
  const std::lock_guard lock(feed_->guard());
  feed_->plan().left(dir.level->node());
}

// ---- Listing --------------------------------------------------------------

// A node taken over from the plan is the walk's alone.
void Walk::begin_listing(ListingState& listing) {
  FeedNode& node = listing.dir->level->node();
  if (ahead_ == Ahead::planned && node.depth > 0) start_threads();
  if (plans_ahead()) wait_until_listed(node);
  if (node.listed.records.empty() && node.listed.end == ListedAhead::End::more) return;
  listing.batch = std::move(node.listed.records);
  listing.looked_up = std::move(node.listed.looked_up);
  listing.after_batch = listing_end(node.listed);
  node.listed = {};
}

// Refills the batch; returns 0 with entries, 18 at the end, else the error.
std::uint16_t Walk::read_batch(ListingState& listing) {
  if (listing.after_batch != 0) return listing.after_batch;
  const int fd = listing.dir->level->fd();
  if (fd < 0) return listing_error_number(errno);
  const ssize_t size = getdents64(fd, read_buffer_.data(), read_buffer_.size());
  if (size < 0) return listing_error_number(errno);
  if (size == 0) return NO_MORE_FILES;
  listing.batch.assign(read_buffer_.data(), read_buffer_.data() + size);
  listing.next = 0;
  if (ends_listing(listing.batch.data(), listing.batch.size())) listing.after_batch = NO_MORE_FILES;
  tell_feed(listing.dir->level->node(), {listing.batch.data(), listing.batch.size()},
            listing.records);
  return 0;
}

std::uint16_t Walk::deliver_next(ListingState& listing, std::string& name) {
  for (;;) {
    if (listing.next >= listing.batch.size()) {
      if (const std::uint16_t status = read_batch(listing); status != 0) return status;
    }
    const DirentRecord record = read_dirent(listing.batch.data() + listing.next);
    listing.next += record.length;
    const std::uint32_t number = listing.records++;
    if (is_dot_or_dot_dot(record.name)) continue;
    name = record.name;
    listing.type = record.type;
    listing.entry_record = number;
    listing.has_entry = true;
    return 0;
  }
}

// ---- The I/O threads ----------------------------------------------------

// What the walk lists itself (the root, the rest of a large directory, a
// directory entered where nothing was opened ahead) may hold directories
// for the I/O threads to open. The plan is made with the first such entry
// of the root's listing, the threads start when the walk first lists a
// directory below the root: a walk of one directory, or one that ends at
// once (Esc typed ahead), needs none.
void Walk::tell_feed(FeedNode& node, std::string_view batch, std::uint32_t first_record) {
  if (ahead_ == Ahead::never) return;
  FeedNodes found;
  find_directories(batch, first_record, node, node.handle, found);
  if (found.empty() || (ahead_ == Ahead::not_yet && !plan_ahead(node))) return;
  const std::lock_guard lock(feed_->guard());
  feed_->plan().found(node, std::move(found));
  if (ahead_ == Ahead::running) feed_->work_may_wait();
}

// Only where openat2 serves (which is how the threads keep to the walk's
// rules) and where descriptors are to spare: a window of them, and one for
// each thread's directory in flight.
bool Walk::plan_ahead(FeedNode& root) {
  ahead_ = Ahead::never;
  if (WALK_ALONE || root.depth != 0 || !resolves_in_one_call() || root.search_only) return false;
  const std::size_t spare =
      levels_.budget() > LEVELS_BESIDE_FEED ? levels_.budget() - LEVELS_BESIDE_FEED : 0;
  const std::size_t share = std::min(spare / 2, WINDOW + MOST_THREADS + MOST_HELD);
  const std::size_t threads = std::min(MOST_THREADS, share / 8);
  const std::size_t held = std::min(MOST_HELD, share / 5);
  if (threads == 0 || share - threads - held < SMALLEST_WINDOW) return false;
  if (!levels_.set_aside(share, LEVELS_BESIDE_FEED)) return false;
  set_aside_ = share;
  feed_->plan_ahead(
      root,
      {
          .plan = {.window = share - threads - held, .bytes = BYTES_AHEAD, .climb = CLIMB},
          .first_threads = std::min(FIRST_THREADS, threads),
          .most_threads = threads,
          .most_held = held,
      },
      erased_);
  ahead_ = Ahead::planned;
  return true;
}

// Where not even one thread can be started, the walk goes on alone.
void Walk::start_threads() {
  ahead_ = feed_->start() ? Ahead::running : Ahead::never;
  if (ahead_ == Ahead::never) {
    feed_->stop();
    levels_.take_back(set_aside_);
    set_aside_ = 0;
  }
}

// ---- Probe ----------------------------------------------------------------

// What the I/O threads know of the current entry, handed over: waited for
// while a thread opens it, entered at once when it opened, even while the
// thread still lists it. Whether it is open is read here, under the lock: a
// thread that lists it still changes its state.
Walk::KnownAhead Walk::node_known_ahead(const ListingState& listing) {
  if (!plans_ahead()) return {};
  std::unique_lock lock(feed_->guard());
  FeedPlan& plan = feed_->plan();
  KnownAhead known{plan.take(listing.dir->level->node(), listing.entry_record)};
  if (known.node && known.node->state == FeedNode::State::opening)
    feed_->wait_for(lock, *known.node, FeedNode::State::opening);
  known.open = known.node && known.node->is_open();
  if (known.open) plan.entered(*known.node);
  feed_->work_may_wait();
  return known;
}

// A directory the walk entered while a thread still listed it: the walk
// shows that it entered it before it waits for its listing.
void Walk::wait_until_listed(const FeedNode& node) {
  std::unique_lock lock(feed_->guard());
  if (node.state == FeedNode::State::listing) feed_->wait_for(lock, node, FeedNode::State::listing);
}

std::unique_ptr<DirState> Walk::enter(const ListingState& listing, const std::string& name,
                                      std::uint16_t& number) {
  const DirState& parent = *listing.dir;
  auto [node, open] = node_known_ahead(listing);
  if (open) return taken_over(parent, std::move(node));
  // Not open: a failed or waiting node, which no thread changes any more.
  if (node && node->state == FeedNode::State::failed && !says_nothing(node->error) &&
      node->error != EXDEV) {
    number = probe_error(node->error);
    return nullptr;
  }
  return open_itself(parent, name, listing.entry_record, std::move(node), number);
}

// Opened by an I/O thread exactly as the walk's own probe opens it: on the
// parent's file system, so no question of mounts arises. The plan knows
// that the walk entered it.
std::unique_ptr<DirState> Walk::taken_over(const DirState& parent, std::shared_ptr<FeedNode> node) {
  const bool search_only = node->search_only;
  return entered(parent, std::move(node), parent.device, search_only);
}

std::unique_ptr<DirState> Walk::entered(const DirState& parent, std::shared_ptr<FeedNode> node,
                                        dev_t device, bool search_only) {
  const std::string& name = node->name;
  MountsBelow mounts = parent.mounts.below(name);
  std::shared_ptr<Level> level = Level::below(parent.level, std::move(node));
  return adopt(std::move(level), device, search_only, std::move(mounts));
}

// The walk's own probe. With openat2 in one call, which also refuses a
// mount point (EXDEV); without it the entry alone (never a link), then "."
// inside it. A failure an I/O thread met already (EXDEV) is not met twice.
std::unique_ptr<DirState> Walk::open_itself(const DirState& parent, const std::string& name,
                                            std::uint32_t record, std::shared_ptr<FeedNode> node,
                                            std::uint16_t& number) {
  const bool one_call = resolves_in_one_call();
  // Into another file system the search right is asked as ever.
  const auto open_with = [&](bool stay_on_file_system) {
    const bool search_granted = stay_on_file_system && parent.level->node().search_granted;
    return open_listable_or_searchable([&](int flags) {
      return Level::open_below(*parent.level, [&](int dir_fd) {
        return one_call ? open_entry_beneath(dir_fd, name.c_str(), flags, stay_on_file_system,
                                             search_granted)
                        : open_entry_in_two_calls(dir_fd, name.c_str(), flags);
      });
    });
  };
  const bool known_to_cross =
      node && node->state == FeedNode::State::failed && node->error == EXDEV;
  Opened opened;
  if (!known_to_cross) opened = open_with(one_call);
  bool crossing = false;
  if (one_call && (known_to_cross || (opened.fd < 0 && errno == EXDEV))) {
    if (!crosses_mounts_) {
      number = ACCESS_DENIED;
      return nullptr;
    }
    crossing = true;
    opened = open_with(false);
  }
  if (opened.fd < 0) {
    number = out_of_descriptors(errno) ? TOO_MANY_OPEN_FILES : probe_error(errno);
    return nullptr;
  }
  Identity identity{parent.device};
  if (crossing) identity = Identity::of(opened.fd);
  if (!one_call) crossing = crosses_into_another(parent, name, opened.fd, identity);
  if (crossing && !may_cross_into(parent, opened.fd, identity)) {
    close(opened.fd);
    number = ACCESS_DENIED;
    return nullptr;
  }
  if (!node) node = std::make_shared<FeedNode>(&parent.level->node(), name, record);
  node->handle = std::make_shared<Handle>(opened.fd);
  node->flags = opened.flags;
  if (crossing) node->search_granted = search_always_granted(opened.fd);
  if (plans_ahead()) {
    const std::lock_guard lock(feed_->guard());
    feed_->plan().entered(*node);
  }
  return entered(parent, std::move(node), identity.device, opened.search_only);
}

// Without openat2: the mount table, read once, says which names are mount
// points; only there, or where the table is silent, is the system asked.
bool Walk::crosses_into_another(const DirState& parent, const std::string& name, int fd,
                                Identity& identity) {
  const std::optional<bool> listed = parent.mounts.is_mount_point(name);
  if (listed == false) return false;
  identity = Identity::of(fd);
  return listed.value_or(identity.is_mount_boundary(parent.device));
}

// Another file system is entered only below a root named on the command
// line, never when it holds no files of its own, and never when it shows a
// directory above it again (a tree bind-mounted into itself).
bool Walk::may_cross_into(const DirState& parent, int fd, const Identity& identity) {
  return crosses_mounts_ && !mounts_.on_pseudo_file_system(fd, identity.device) &&
         !parent.level->repeats(identity.device, identity.inode);
}

// ---- Erase ----------------------------------------------------------------

// A file no one may write is refused as a read-only file is (5): as it was
// when its directory was listed ahead of the walk, as the name was, or as it
// is now. A symbolic link goes as a link; a pipe or socket goes without being
// opened; a directory is refused (EISDIR, 2). A file an I/O thread holds is
// handed back to the threads once its name is gone: its inode is freed
// there.
std::uint16_t Walk::erase(const ListingState& listing, const std::string& name) {
  const int dir_fd = listing.dir->level->fd();
  if (dir_fd < 0) return directory_change_error(errno);
  const auto looked_up =
      std::find_if(listing.looked_up.begin(), listing.looked_up.end(),
                   [&](const LookedUp& entry) { return entry.record == listing.entry_record; });
  const bool known = looked_up != listing.looked_up.end();
  const std::optional<bool> protection =
      known ? looked_up->write_protected : write_protected(dir_fd, name.c_str());
  if (protection == true) return ACCESS_DENIED;
  if (unlinkat(dir_fd, name.c_str(), 0) != 0) return io_error_number(errno);
  if (known && looked_up->held) feed_->close_later(std::move(looked_up->held));
  return 0;
}

}  // namespace platform
