// Only Linux code: entering an entry of an open directory in one call, and
// what a listing says may be a directory.
#include "platform/entries_linux.h"

#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

namespace platform {

namespace {

// "name/.", or the name alone, in a buffer of its own.
class InsideEntry {
 public:
  // The name is cut to NAME_MAX bytes, and text_ holds NAME_MAX + 3, so "/." and its terminating
  // zero always fit; "docs" with inside set becomes "docs/.".
  InsideEntry(const char* name, bool inside) {
    const std::size_t length = std::min<std::size_t>(std::strlen(name), NAME_MAX);
    std::memcpy(text_.data(), name, length);
    // Both branches copy a terminating zero: 3 bytes for "/." and its zero, 1 for the empty
    // string's zero.
    std::memcpy(text_.data() + length, inside ? "/." : "", inside ? 3 : 1);
  }
  const char* c_str() const { return text_.data(); }

 private:
  std::array<char, NAME_MAX + 3> text_{};
};

// Asked anew for every root: a process may give up its privileges.
bool may_search_anything() {
  // Version 3 of the capability interface fills two data structs, and pid 0 means the calling
  // thread; a failed call counts as no capability, so "name/." is opened.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) return false;
  return (data[0].effective & (1U << CAP_DAC_READ_SEARCH)) != 0;
}

// Where the server, not the kernel, decides who may search a directory.
bool server_decides(int fd) {
  struct statfs info {};
  // When the file system cannot be asked, the server is taken to decide, which keeps the stricter
  // "name/." open.
  if (fstatfs(fd, &info) != 0) return true;
  const auto magic = static_cast<unsigned long>(info.f_type);
  return magic == NFS_SUPER_MAGIC || magic == AFS_SUPER_MAGIC || magic == AFS_FS_MAGIC ||
         magic == V9FS_MAGIC;
}

}  // namespace

bool search_always_granted(int fd) {
  return may_search_anything() && !server_decides(fd);
}

bool resolves_in_one_call() {
  // Opens "/" search-only once; the static is initialized once even when several threads call. Any
  // failure, such as a missing call or a filter's refusal, counts as not served.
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

int open_entry_beneath(int dir_fd, const char* name, int flags, bool stay_on_file_system,
                       bool search_granted) {
  constexpr __u64 kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  open_how how{};
  how.flags = static_cast<__u64>(flags);
  how.resolve = stay_on_file_system ? kBeneath | RESOLVE_NO_XDEV : kBeneath;
  // The temporary InsideEntry lives to the end of the full expression, so its text outlives the
  // system call.
  return static_cast<int>(
      syscall(SYS_openat2, dir_fd, InsideEntry(name, !search_granted).c_str(), &how, sizeof how));
}

std::optional<bool> write_protected(int dir_fd, const char* name) {
  struct statx info {};
  // An empty name needs AT_EMPTY_PATH to read dir_fd itself, and AT_STATX_DONT_SYNC lets cached
  // attributes answer.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir_fd, name, flags, STATX_MODE, &info) != 0) {
    return std::nullopt;
  }
  // 0222 masks the write bits of owner, group and others: mode 0444 gives true, 0644 false.
  return (info.stx_mode & 0222) == 0;
}

std::uint32_t find_directories(std::string_view batch, std::uint32_t first_record, FeedNode& parent,
                               const std::shared_ptr<Handle>& parent_handle, FeedNodes& found) {
  std::uint32_t record = first_record;
  // Every record is counted, dot entries and non-directories too, so record minus first_record is
  // the batch's size and numbering carries on across batches.
  for (std::size_t offset = 0; offset < batch.size(); ++record) {
    const DirentRecord entry = read_dirent(batch.data() + offset);
    offset += entry.length;
    if (may_be_directory(entry.type) && !is_dot_or_dot_dot(entry.name)) {
      found.push_back(std::make_shared<FeedNode>(&parent, entry.name, record));
      found.back()->parent_handle = parent_handle;
    }
  }
  return record - first_record;
}

}  // namespace platform
