// Only Linux code (openat2): how an entry of an open directory is entered,
// the same for the walk's own probe and for its I/O threads, so that what a
// thread decides is what the walk would have decided.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dirents_linux.h"
#include "platform/feed_plan.h"

namespace platform {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Enough to name a directory and use it as the base of *at() calls without
// the right to read it.
constexpr int SEARCH_ONLY_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Whether openat2 serves here; a kernel before 5.6 lacks it, and a
// sandbox's system-call filter may refuse it. Asked of the system once.
bool resolves_in_one_call();

// Whether the process may search every directory of the file system of the
// open directory fd by a capability the kernel honours there (root's
// CAP_DAC_READ_SEARCH): not on a file system whose server decides (NFS, AFS,
// 9P), where the kernel asks it.
bool search_always_granted(int fd);

// Opens the entry name of the directory dir_fd as a directory with flags,
// in one call: "name/.", with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS and, when
// stay_on_file_system, RESOLVE_NO_XDEV. "." is looked up inside the entry,
// which must therefore be searchable, exactly as for making it the current
// directory; a symbolic link anywhere is refused (ELOOP), and a mount point
// too when staying on the file system (EXDEV). Where search is granted
// anyway, the name alone is opened: the same answer without asking the
// file system again (a request per directory on a share that caches
// nothing). A listed name is at most NAME_MAX bytes and holds no "/".
int open_entry_beneath(int dir_fd, const char* name, int flags, bool stay_on_file_system,
                       bool search_granted);

// A directory opened for listing or, when it may be searched but not read,
// for searching alone: entered all the same, its listing then fails with 5.
struct Opened {
  int fd = -1;
  int flags = DIRECTORY_FLAGS;
  bool search_only = false;
};

template <typename Open>
Opened open_listable_or_searchable(Open open) {
  Opened opened;
  opened.fd = open(DIRECTORY_FLAGS);
  if (opened.fd < 0 && errno == EACCES) {
    opened.flags = SEARCH_ONLY_FLAGS;
    opened.search_only = true;
    opened.fd = open(SEARCH_ONLY_FLAGS);
  }
  return opened;
}

// Whether the entry name of the directory dir_fd is write-protected (or,
// name "", the file open as dir_fd): no write permission bit at all, read
// without following a link (a link's own bits always allow writing);
// nullopt when it cannot be read. On a file system that caches attributes
// the ones at hand serve.
std::optional<bool> write_protected(int dir_fd, const char* name);

// The entries of a batch of records (numbered from first_record on) of
// parent's listing that may be directories, added to found as nodes below
// parent, each holding parent's descriptor; returns how many records the
// batch holds.
std::uint32_t find_directories(std::string_view batch, std::uint32_t first_record, FeedNode& parent,
                               const std::shared_ptr<Handle>& parent_handle, FeedNodes& found);

}  // namespace platform
