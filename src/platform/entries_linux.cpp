// Only Linux code: entering an entry of an open directory in one call, and
// what a listing says may be a directory.
#include "platform/entries_linux.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace platform {

namespace {

// "name/.", in a buffer of its own.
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

}  // namespace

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

int open_entry_beneath(int dir_fd, const char* name, int flags, bool stay_on_file_system) {
  constexpr __u64 kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  open_how how{};
  how.flags = static_cast<__u64>(flags);
  how.resolve = stay_on_file_system ? kBeneath | RESOLVE_NO_XDEV : kBeneath;
  return static_cast<int>(
      syscall(SYS_openat2, dir_fd, InsideEntry(name).c_str(), &how, sizeof how));
}

std::uint32_t find_candidates(std::string_view batch, std::uint32_t first_record,
                              std::vector<Candidate>& found) {
  std::uint32_t record = first_record;
  for (std::size_t offset = 0; offset < batch.size(); ++record) {
    const DirentRecord entry = read_dirent(batch.data() + offset);
    offset += entry.length;
    if (may_be_directory(entry.type) && !is_dot_or_dot_dot(entry.name)) {
      found.push_back({entry.name, record});
    }
  }
  return record - first_record;
}

}  // namespace platform
