// Only Linux code: the file operations of files.h, a thin facade over the
// walk (walk_linux.h), and the current directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/dir_access.h"
#include "platform/dirents_linux.h"
#include "platform/entries_linux.h"
#include "platform/file_layer.h"
#include "platform/files.h"
#include "platform/io_numbers.h"
#include "platform/ioerror_posix.h"
#include "platform/levels_linux.h"
#include "platform/mounts_linux.h"
#include "platform/runtime.h"
#include "platform/walk_linux.h"

namespace platform {

const char SEPARATOR = '/';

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

// Out of descriptors even with every other level closed: what cannot be
// opened would be skipped, which the sweep never does without a word. The
// stop is reported at the line of the walk, or of the main sequence, that
// called the operation (where), and its return address there.
void stop_if_out_of_descriptors(std::uint16_t number, std::source_location where,
                                const void* address) {
  if (number == TOO_MANY_OPEN_FILES) RUNERROR(TOO_MANY_OPEN_FILES, where, address);
}

// A probe tells a directory from a file, so a failure is taken as "no
// directory to enter" only where it says so: nothing there any more (3),
// no right to enter it, a mount point or pseudo file system refused (5), a
// file or link after all (267). Any other failure - an I/O error, a share
// gone, out of descriptors - would leave a directory unswept without a
// word, so it stops the program with its number, as a listing that fails
// for such a reason does.
void stop_unless_no_directory(std::uint16_t number, std::source_location where,
                              const void* address) {
  if (number != PATH_NOT_FOUND && number != ACCESS_DENIED && number != NOT_A_DIRECTORY)
    RUNERROR(number, where, address);
}

Dir open_root(const std::string& path, bool crosses_mounts, std::source_location where,
              const void* address) {
  std::uint16_t number = 0;
  std::unique_ptr<DirState> state = Walk::open_root(path, crosses_mounts, number);
  if (state) return DirAccess::make(std::move(state));
  stop_if_out_of_descriptors(number, where, address);
  return DirAccess::refused(number);
}

void fail_listing(ListingState& listing, Searchrec& F, std::uint16_t number) {
  DOSERROR = static_cast<std::int16_t>(number);
  F.NAME = NO_ENTRY_NAME;
  listing.has_entry = false;
  listing.finished = true;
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

bool same_directory(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The path is looked up without searching the directory it names (O_PATH):
// when that is the directory the process is in, the process stays, so a
// directory the user may not search is returned to all the same. Any other
// directory there (one re-created at the path) is entered.
bool change_directory(const std::string& path) {
  const int fd = open_path(path, SEARCH_ONLY_FLAGS);
  if (fd < 0) return false;
  struct stat there {};
  struct stat here {};
  const bool stays = fstat(fd, &there) == 0 && fstatat(AT_FDCWD, "", &here, AT_EMPTY_PATH) == 0 &&
                     same_directory(there, here);
  const bool changed = stays || fchdir(fd) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return changed;
}

}  // namespace

[[gnu::noinline]] Dir OPEN_ROOT(const std::string& path, std::source_location where) {
  return open_root(path, true, where, __builtin_return_address(0));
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
  return open_root(root, false, where, __builtin_return_address(0));
}

void LOOK_AHEAD_FOR(Dir& root, NameRule erased) {
  if (DirState* state = DirAccess::state(root)) state->walk->look_ahead_for(erased);
}

[[gnu::noinline]] void FINDFIRST(Dir dir, Searchrec& F, std::source_location where) {
  DOSERROR = 0;
  F.listing = std::make_unique<ListingState>();
  ListingState& listing = *F.listing;
  listing.dir = DirAccess::take(dir);
  if (!listing.dir) return fail_listing(listing, F, PATH_NOT_FOUND);
  if (listing.dir->listing_error != 0) return fail_listing(listing, F, listing.dir->listing_error);
  Walk& walk = *listing.dir->walk;
  walk.begin_listing(listing);
  const std::uint16_t status = walk.deliver_next(listing, F.NAME);
  stop_if_out_of_descriptors(status, where, __builtin_return_address(0));
  if (status != 0) fail_listing(listing, F, status);
}

[[gnu::noinline]] void FINDNEXT(Searchrec& F, std::source_location where) {
  DOSERROR = 0;
  ListingState* listing = F.listing.get();
  if (listing == nullptr || listing->finished) {
    DOSERROR = NO_MORE_FILES;
    return;
  }
  const std::uint16_t status = listing->dir->walk->deliver_next(*listing, F.NAME);
  stop_if_out_of_descriptors(status, where, __builtin_return_address(0));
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
  std::uint16_t number = 0;
  std::unique_ptr<DirState> entered = listing->dir->walk->enter(*listing, F.NAME, number);
  if (!entered) {
    stop_unless_no_directory(number, where, __builtin_return_address(0));
    INOUTRES = number;
  }
  return DirAccess::make(std::move(entered));
}

bool has_entry(const ListingState& listing) {
  return listing.has_entry;
}

std::uint16_t erase_entry(const ListingState& listing, const std::string& name) {
  return listing.dir->walk->erase(listing, name);
}

std::string GETDIR() {
  return current_directory();
}

void CHDIR(const std::string& path) {
  if (path.empty() || INOUTRES != 0) return;
  if (!change_directory(path)) INOUTRES = chdir_error(path, errno);
}

const Levels* levels_of(const Searchrec& F) {
  return F.listing ? &F.listing->dir->walk->levels() : nullptr;
}

}  // namespace platform
