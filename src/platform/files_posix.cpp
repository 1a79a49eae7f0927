// Only POSIX (Linux) code: listings, probes, erase and the current
// directory, every entry named relative to an open directory descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/dir_access.h"
#include "platform/dirents_posix.h"
#include "platform/file_layer.h"
#include "platform/files.h"
#include "platform/io_numbers.h"
#include "platform/ioerror_posix.h"
#include "platform/levels_posix.h"
#include "platform/mounts_posix.h"
#include "platform/readahead_posix.h"
#include "platform/runtime.h"

namespace platform {

const char SEPARATOR = '/';

// An entered directory: its Level holds the descriptor, which may be closed
// and opened again while the walk is deeper down.
struct DirState {
  std::shared_ptr<Level> level;
  dev_t device = 0;
  // Whether the walk may go on into other mounted file systems: yes below a
  // root named on the command line, no in the sweep of every file system,
  // where each mounted file system is walked from its own root.
  bool crosses_mounts = false;
  // Non-zero for a directory that could be entered but not read (opened
  // only to search it): its listing fails with this number.
  std::uint16_t listing_error = 0;
  MountsBelow mounts = MountsBelow::not_known();
};

// One open listing: the directory it reads and the part of the last batch
// of entries that has not been delivered yet.
struct ListingState {
  // Below a root, the helpers that read ahead of its walk: started when the
  // walk first enters a directory, stopped when the root's listing ends.
  std::unique_ptr<ReadAhead> read_ahead;
  bool read_ahead_tried = false;
  std::unique_ptr<DirState> dir;
  std::vector<char> batch;
  std::size_t next = 0;
  // Records of the listing read so far, "." and ".." included; the current
  // entry's number among them, which is how the helpers name it too.
  std::uint32_t records = 0;
  std::uint32_t entry_record = 0;
  // False when NAME names nothing (the listing could not be begun): such a
  // record is never probed or erased on disk.
  bool has_entry = false;
  bool finished = false;
  unsigned char type = DT_UNKNOWN;
};

Dir::Dir() = default;
Dir::~Dir() = default;
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
bool Dir::valid() const {
  return state_ != nullptr;
}
std::uint16_t Dir::error() const {
  return state_ ? state_->listing_error : refusal_;
}

Searchrec::Searchrec() = default;
Searchrec::~Searchrec() = default;

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Enough to name a directory and use it as the base of *at() calls without
// the right to read it.
constexpr int SEARCH_ONLY_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The line of the walk, or of the main sequence, that called the file
// operation now running, and the return address there: a stop that the
// operation detects is reported as the caller's.
struct Caller {
  std::source_location where;
  const void* address;
};

// Out of descriptors even with every other level closed: what cannot be
// opened would be skipped, which the sweep never does without a word.
[[noreturn]] void stop_without_descriptors(const Caller& caller) {
  RUNERROR(TOO_MANY_OPEN_FILES, caller.where, caller.address);
}

// Every level of the walk reads its batches of entries through this one
// buffer and keeps only the bytes that came back, so a deep walk costs
// memory by what each level really holds, not by the buffer's size.
std::array<char, 64 * 1024> read_buffer;

// ---- Directories --------------------------------------------------------

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool mount_root = false;
  bool mount_root_known = false;
};

Identity identify(int fd) {
  struct statx info {};
  Identity identity;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &info) != 0) return identity;
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  identity.mount_root_known = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  identity.mount_root = (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return identity;
}

// Whether openat2 serves here; a kernel before 5.6 lacks it, and a sandbox's
// system-call filter may refuse it.
bool resolves_in_one_call() {
  static const bool served = [] {
    open_how how{};
    how.flags = SEARCH_ONLY_FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd < 0) return false;
    close(static_cast<int>(fd));
    return true;
  }();
  return served;
}

std::unique_ptr<DirState> adopt(std::shared_ptr<Level> level, dev_t device, MountsBelow mounts,
                                bool crosses_mounts, std::uint16_t listing_error) {
  auto state = std::make_unique<DirState>();
  state->level = std::move(level);
  state->device = device;
  state->mounts = std::move(mounts);
  state->crosses_mounts = crosses_mounts;
  state->listing_error = listing_error;
  return state;
}

// A directory opened for listing or, when it may be searched but not read,
// for searching alone: entered all the same, its listing then fails with 5.
struct Opened {
  int fd = -1;
  int flags = DIRECTORY_FLAGS;
  std::uint16_t listing_error = 0;
};

template <typename Open>
Opened open_listable_or_searchable(Open open) {
  Opened opened;
  opened.fd = open(DIRECTORY_FLAGS);
  if (opened.fd < 0 && errno == EACCES) {
    opened.flags = SEARCH_ONLY_FLAGS;
    opened.listing_error = ACCESS_DENIED;
    opened.fd = open(SEARCH_ONLY_FLAGS);
  }
  return opened;
}

// A root of a walk: followed through symbolic links, refused on a pseudo
// file system. "." is looked up inside it, so it must be searchable, as it
// must be to become the current directory. Out of descriptors, the sweep
// stops: nothing is skipped for want of them.
Dir open_root_directory(const std::string& path, bool crosses_mounts, const Caller& caller) {
  if (path.empty()) return DirAccess::refused(PATH_NOT_FOUND);
  const std::string inside = path + "/.";
  const Opened opened =
      open_listable_or_searchable([&](int flags) { return open_path(inside, flags); });
  if (opened.fd < 0) {
    if (out_of_descriptors(errno)) stop_without_descriptors(caller);
    return DirAccess::refused(directory_change_error(errno));
  }
  const Identity identity = identify(opened.fd);
  if (on_pseudo_file_system(opened.fd, identity.device)) {
    close(opened.fd);
    return DirAccess::refused(ACCESS_DENIED);
  }
  MountsBelow mounts =
      resolves_in_one_call() ? MountsBelow::not_known() : MountsBelow::of_directory(opened.fd);
  return DirAccess::make(adopt(Level::root(opened.fd, inside, opened.flags), identity.device,
                               std::move(mounts), crosses_mounts, opened.listing_error));
}

// ---- Listing ------------------------------------------------------------

void fail_listing(ListingState& listing, Searchrec& F, std::uint16_t number) {
  DOSERROR = static_cast<std::int16_t>(number);
  F.NAME = NO_ENTRY_NAME;
  listing.has_entry = false;
  listing.finished = true;
}

// A listing's number for errno: a directory gone since it was opened (its
// level reopened in vain) has nothing more to list, as an exhausted one.
std::uint16_t listing_error_number(int error) {
  const std::uint16_t number = io_error_number(error);
  return number == FILE_NOT_FOUND ? NO_MORE_FILES : number;
}

// Refills the batch; returns 0 with entries, 18 at the end, else the error.
std::uint16_t read_batch(ListingState& listing) {
  const int fd = listing.dir->level->fd();
  if (fd < 0) return listing_error_number(errno);
  const ssize_t size = getdents64(fd, read_buffer.data(), read_buffer.size());
  if (size < 0) return listing_error_number(errno);
  if (size == 0) return NO_MORE_FILES;
  listing.batch.assign(read_buffer.data(), read_buffer.data() + size);
  listing.next = 0;
  return 0;
}

// Delivers the next entry but "." and ".." into F.NAME; returns 0, or the
// number the listing ended with.
std::uint16_t deliver_next(ListingState& listing, Searchrec& F) {
  for (;;) {
    if (listing.next >= listing.batch.size()) {
      if (const std::uint16_t status = read_batch(listing); status != 0) return status;
    }
    const DirentRecord record = read_dirent(listing.batch.data() + listing.next);
    listing.next += record.length;
    const std::uint32_t number = listing.records++;
    if (is_dot_or_dot_dot(record.name)) continue;
    F.NAME = record.name;
    listing.type = record.type;
    listing.entry_record = number;
    listing.has_entry = true;
    return 0;
  }
}

// ---- Probe --------------------------------------------------------------

// "name/.": "." is looked up inside the entry, which must therefore be
// searchable, exactly as for making it the current directory. A listed name
// is at most NAME_MAX bytes and holds no "/".
class InsideEntry {
 public:
  explicit InsideEntry(const char* name) {
    const std::size_t length = std::min<std::size_t>(std::strlen(name), NAME_MAX);
    std::memcpy(text_.data(), name, length);
    std::memcpy(text_.data() + length, "/.", 3);
  }
  const char* c_str() const { return text_.data(); }

 private:
  std::array<char, NAME_MAX + 3> text_{};
};

// Opens the entry name of the directory dir_fd as a directory, never
// through a symbolic link. With openat2 in one call, which with
// stay_on_file_system also refuses a mount point (EXDEV); without it the
// entry alone (never a link), then "." inside it.
int open_entry(int dir_fd, const char* name, int flags, bool stay_on_file_system) {
  if (resolves_in_one_call()) {
    constexpr __u64 kNoLinks = RESOLVE_NO_SYMLINKS;
    constexpr __u64 kNoLinksNorMounts = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    open_how how{};
    how.flags = static_cast<__u64>(flags);
    how.resolve = stay_on_file_system ? kNoLinksNorMounts : kNoLinks;
    return static_cast<int>(
        syscall(SYS_openat2, dir_fd, InsideEntry(name).c_str(), &how, sizeof how));
  }
  const int entry = openat(dir_fd, name, SEARCH_ONLY_FLAGS | O_NOFOLLOW);
  if (entry < 0) return -1;
  const int fd = openat(entry, ".", flags);
  const int error = errno;
  close(entry);
  errno = error;
  return fd;
}

Opened open_below(Level& parent, const char* name, bool stay_on_file_system) {
  return open_listable_or_searchable([&](int flags) {
    return Level::open_below(
        parent, [&](int dir_fd) { return open_entry(dir_fd, name, flags, stay_on_file_system); });
  });
}

std::uint16_t probe_error(int error) {
  // The entry itself is not a directory (ENOTDIR) or is a symbolic link
  // (ELOOP): a directory change naming a file.
  if (error == ENOTDIR || error == ELOOP) return NOT_A_DIRECTORY;
  return directory_change_error(error);
}

// A new file system begins at a mount root. Where the kernel does not tell
// mount roots, a change of device is taken for one.
bool is_mount_boundary(const Identity& entered, dev_t parent_device) {
  if (entered.mount_root_known) return entered.mount_root;
  return entered.device != parent_device;
}

// Without openat2: the mount table, read once, says which names are mount
// points; only there, or where the table is silent, is the system asked.
bool listed_as_crossing(const DirState& parent, const char* name, int fd, Identity& entered) {
  const std::optional<bool> listed = parent.mounts.is_mount_point(name);
  if (listed == false) return false;
  entered = identify(fd);
  return listed.value_or(is_mount_boundary(entered, parent.device));
}

// Another file system is entered only below a root named on the command
// line, never when it holds no files of its own, and never when it shows a
// directory above it again (a tree bind-mounted into itself).
bool may_cross_into(const DirState& parent, int fd, const Identity& entered) {
  return parent.crosses_mounts && !on_pseudo_file_system(fd, entered.device) &&
         !parent.level->repeats(entered.device, entered.inode);
}

Dir enter(const DirState& parent, const char* name) {
  const bool one_call = resolves_in_one_call();
  Opened opened = open_below(*parent.level, name, one_call);
  bool crossing = false;
  if (one_call && opened.fd < 0 && errno == EXDEV) {
    if (!parent.crosses_mounts) {
      INOUTRES = ACCESS_DENIED;
      return {};
    }
    crossing = true;
    opened = open_below(*parent.level, name, false);
  }
  if (opened.fd < 0) {
    INOUTRES = probe_error(errno);
    return {};
  }
  Identity entered{parent.device};
  if (crossing) entered = identify(opened.fd);
  if (!one_call) crossing = listed_as_crossing(parent, name, opened.fd, entered);
  if (crossing && !may_cross_into(parent, opened.fd, entered)) {
    close(opened.fd);
    INOUTRES = ACCESS_DENIED;
    return {};
  }
  std::shared_ptr<Level> level = Level::below(parent.level, name, opened.fd, opened.flags);
  return DirAccess::make(adopt(std::move(level), entered.device, parent.mounts.below(name),
                               parent.crosses_mounts, opened.listing_error));
}

// Below a root, the helpers start when the walk first enters a directory
// (a walk of one directory needs none) and only where openat2 serves, which
// is how they keep to the walk's rules. Every directory entered is then
// told them, so they keep ahead of the walk.
void tell_read_ahead(ListingState& listing) {
  Level& level = *listing.dir->level;
  if (level.depth() == 0 && !listing.read_ahead_tried) {
    listing.read_ahead_tried = true;
    if (resolves_in_one_call() && level.is_open())
      listing.read_ahead = ReadAhead::start(level.fd());
  }
  if (ReadAhead* read_ahead = ReadAhead::current()) {
    read_ahead->walk_entered(static_cast<std::uint32_t>(level.depth() + 1), listing.entry_record);
  }
}

std::string current_directory() {
  char* path = getcwd(nullptr, 0);
  if (path == nullptr) return {};
  std::string text(path);
  std::free(path);
  return text;
}

// A directory change that fails on a file names that file: 267; on a path
// whose middle part is a file, the path is not found: 3.
std::uint16_t chdir_error(const std::string& path, int error) {
  struct stat info {};
  if (error == ENOTDIR && stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    return NOT_A_DIRECTORY;
  }
  return directory_change_error(error);
}

bool change_directory(const std::string& path) {
  if (chdir(path.c_str()) == 0) return true;
  if (errno != ENAMETOOLONG) return false;
  const int fd = open_path(path, SEARCH_ONLY_FLAGS);
  if (fd < 0) return false;
  const bool changed = fchdir(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return changed;
}

// The directory GETDIR found current, known by its device and inode.
struct HeldDirectory {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};
std::optional<HeldDirectory> start_directory;

std::optional<struct statx> current_directory_status() {
  struct statx info {};
  if (statx(AT_FDCWD, "", AT_EMPTY_PATH, STATX_INO | STATX_NLINK, &info) != 0) return std::nullopt;
  return info;
}

bool is_held(const struct statx& info) {
  return makedev(info.stx_dev_major, info.stx_dev_minor) == start_directory->device &&
         info.stx_ino == start_directory->inode;
}

// The walk never moves the current directory, so going back to the one
// GETDIR found is staying where the process is: no lookup, and no right to
// search it or anything above it is needed. A directory removed meanwhile
// is not found (3), as its name would not be. False when path is not that
// directory's or the process is elsewhere: then it is looked up by name.
bool return_to_start_directory(const std::string& path) {
  if (!start_directory || start_directory->path != path) return false;
  const std::optional<struct statx> now = current_directory_status();
  if (!now || !is_held(*now)) return false;
  if (now->stx_nlink == 0) INOUTRES = PATH_NOT_FOUND;
  return true;
}

}  // namespace

[[gnu::noinline]] Dir OPEN_ROOT(const std::string& path, std::source_location where) {
  return open_root_directory(path, true, {where, __builtin_return_address(0)});
}

std::string FULL_ROOT(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string full = current_directory();
  if (full.empty() || full.back() != '/') full += '/';
  return full + path;
}

std::vector<std::string> DRIVE_ROOTS() {
  return file_system_roots();
}

[[gnu::noinline]] Dir OPEN_DRIVE_ROOT(const std::string& root, std::source_location where) {
  return open_root_directory(root, false, {where, __builtin_return_address(0)});
}

[[gnu::noinline]] void FINDFIRST(Dir dir, Searchrec& F, std::source_location where) {
  DOSERROR = 0;
  F.listing = std::make_unique<ListingState>();
  ListingState& listing = *F.listing;
  listing.dir = DirAccess::take(dir);
  if (!listing.dir) return fail_listing(listing, F, PATH_NOT_FOUND);
  if (listing.dir->listing_error != 0) return fail_listing(listing, F, listing.dir->listing_error);
  const std::uint16_t status = deliver_next(listing, F);
  if (status == TOO_MANY_OPEN_FILES) stop_without_descriptors({where, __builtin_return_address(0)});
  if (status != 0) fail_listing(listing, F, status);
}

[[gnu::noinline]] void FINDNEXT(Searchrec& F, std::source_location where) {
  DOSERROR = 0;
  ListingState* listing = F.listing.get();
  if (listing == nullptr || listing->finished) {
    DOSERROR = NO_MORE_FILES;
    return;
  }
  const std::uint16_t status = deliver_next(*listing, F);
  if (status == TOO_MANY_OPEN_FILES) stop_without_descriptors({where, __builtin_return_address(0)});
  if (status != 0) {
    DOSERROR = static_cast<std::int16_t>(status);
    listing->finished = true;
  }
}

[[gnu::noinline]] Dir PROBE(const Searchrec& F, std::source_location where) {
  if (INOUTRES != 0) return {};
  const ListingState* listing = F.listing.get();
  if (listing == nullptr || !listing->has_entry) {
    INOUTRES = PATH_NOT_FOUND;
    return {};
  }
  // The listing already says what a file, link, pipe, socket or device is;
  // nothing of it is opened.
  if (!may_be_directory(listing->type)) {
    INOUTRES = NOT_A_DIRECTORY;
    return {};
  }
  Dir entered = enter(*listing->dir, F.NAME.c_str());
  if (INOUTRES == TOO_MANY_OPEN_FILES)
    stop_without_descriptors({where, __builtin_return_address(0)});
  if (entered.valid()) tell_read_ahead(*F.listing);
  return entered;
}

bool has_entry(const ListingState& listing) {
  return listing.has_entry;
}

// A symbolic link goes as a link; a pipe or socket goes without being
// opened; a directory is refused (EISDIR, 2).
std::uint16_t erase_entry(const ListingState& listing, const std::string& name) {
  const int dir_fd = listing.dir->level->fd();
  if (dir_fd < 0) return directory_change_error(errno);
  return unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : io_error_number(errno);
}

std::string GETDIR() {
  std::string path = current_directory();
  const std::optional<struct statx> now = current_directory_status();
  if (now) {
    start_directory =
        HeldDirectory{path, makedev(now->stx_dev_major, now->stx_dev_minor), now->stx_ino};
  }
  return path;
}

void STOP_READING_AHEAD() {
  if (ReadAhead* read_ahead = ReadAhead::current()) read_ahead->stop();
}

void CHDIR(const std::string& path) {
  if (path.empty() || INOUTRES != 0) return;
  if (return_to_start_directory(path)) return;
  if (!change_directory(path)) INOUTRES = chdir_error(path, errno);
}

}  // namespace platform
