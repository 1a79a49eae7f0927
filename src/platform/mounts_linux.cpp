// Only Linux code: the mount table from /proc/self/mountinfo and the
// recognition of pseudo file systems.
#include "platform/mounts_linux.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <system_error>

namespace platform {

namespace {

// devtmpfs has tmpfs's magic number, so only the mount table tells it.
constexpr std::array<std::string_view, 27> kPseudoTypes = {
    "proc",      "sysfs",       "devtmpfs", "devpts",   "cgroup",    "cgroup2", "securityfs",
    "debugfs",   "tracefs",     "pstore",   "bpf",      "configfs",  "fusectl", "mqueue",
    "hugetlbfs", "binfmt_misc", "autofs",   "efivarfs", "selinuxfs", "nsfs",    "rpc_pipefs",
    "nfsd",      "smackfs",     "xenfs",    "pipefs",   "sockfs",    "usbfs"};

// Not every kernel header names these three.
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kFusectlMagic = 0x65735543;
constexpr unsigned long kMqueueMagic = 0x19800202;

// Searched only when the mount table lists no mount with a directory's device. The statfs type
// number of its descriptor then decides, and a number not listed here counts as not pseudo.
constexpr std::array<unsigned long, 18> kPseudoMagics = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,    DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    SECURITYFS_MAGIC,   DEBUGFS_MAGIC,  TRACEFS_MAGIC,      PSTOREFS_MAGIC,     BPF_FS_MAGIC,
    kConfigfsMagic,     kFusectlMagic,  kMqueueMagic,       HUGETLBFS_MAGIC,    BINFMTFS_MAGIC,
    AUTOFS_SUPER_MAGIC, EFIVARFS_MAGIC, NSFS_MAGIC};

// The pieces of text between separators; empty ones are left out.
std::vector<std::string_view> split(std::string_view text, char separator) {
  // Separators in a row, or at either end, yield no piece. For example, split("a  b", ' ') pushes
  // "a", then skips the empty piece between the two blanks, then pushes "b".
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    if (end > 0) pieces.push_back(text.substr(0, end));
    // min keeps remove_prefix within the text when no separator is left, where end + 1 would pass
    // its end.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return pieces;
}

// "major:minor"
bool parse_device(std::string_view text, dev_t& device) {
  const char* const end = text.data() + text.size();
  unsigned major_number = 0;
  unsigned minor_number = 0;
  // The major number must be followed by ':', and the minor number must end the text exactly.
  // "8:1" gives 8 and 1, while "8", "8:" and "8:1x" are refused.
  const auto major_read = std::from_chars(text.data(), end, major_number);
  if (major_read.ec != std::errc() || major_read.ptr == end || *major_read.ptr != ':') {
    return false;
  }
  const auto minor_read = std::from_chars(major_read.ptr + 1, end, minor_number);
  if (minor_read.ec != std::errc() || minor_read.ptr != end) return false;
  device = makedev(major_number, minor_number);
  return true;
}

// A line reads: id parent major:minor root point options [optional...] -
// type source super-options. The fields' own blanks are escaped.
bool parse_mount_line(std::string_view line, Mount& mount) {
  const std::vector<std::string_view> fields = split(line, ' ');
  // The "-" field closes the optional fields, whose count varies, and the type is the field after
  // it. Requiring six fields before it means fields[2] and fields[4] exist.
  const auto separator = std::find(fields.begin(), fields.end(), "-");
  if (separator == fields.end() || std::next(separator) == fields.end() ||
      std::distance(fields.begin(), separator) < 6 || !parse_device(fields[2], mount.device)) {
    return false;
  }
  mount.point = unescape_mount_field(fields[4]);
  mount.type = *std::next(separator);
  return true;
}

// Read with plain system calls: the table may be read while the walk holds
// nearly every descriptor the process may have.
std::string read_mountinfo() {
  // An unreadable table gives empty text, which parses to no mounts.
  std::string text;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::array<char, 4096> buffer;
  ssize_t got = 0;
  // Reading stops at end of file or at a failed read, keeping whatever text came before it.
  while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

bool has_pseudo_magic(int fd) {
  struct statfs info {};
  // A descriptor fstatfs cannot describe counts as not pseudo.
  if (fstatfs(fd, &info) != 0) return false;
  const auto magic = static_cast<unsigned long>(info.f_type);
  return std::find(kPseudoMagics.begin(), kPseudoMagics.end(), magic) != kPseudoMagics.end();
}

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  // One Mount is reused for every line: each line that parses overwrites its device, point and
  // type before it is copied in, and lines that do not parse are skipped.
  Mount mount;
  for (const std::string_view line : split(text, '\n')) {
    if (parse_mount_line(line, mount)) mounts.push_back(mount);
  }
  return mounts;
}

std::string unescape_mount_field(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash followed by three octal digits becomes one byte: "\040" gives 0*64 + 4*8 + 0 =
    // 32, a space. Any other backslash, or one too near the field's end for three digits, is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) &&
        is_octal_digit(field[i + 2]) && is_octal_digit(field[i + 3])) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

bool is_pseudo_type(std::string_view type) {
  return std::find(kPseudoTypes.begin(), kPseudoTypes.end(), type) != kPseudoTypes.end();
}

MountsBelow MountsBelow::of_path(std::string_view path, const std::vector<Mount>& mounts) {
  // Keeps the mount points strictly below path, relative to it. For path "/mnt", the point
  // "/mnt/a/b" gives "a/b", while "/mnt" itself and "/mntx" are left out. For "/" the prefix stays
  // "/", not "//".
  MountsBelow found(true);
  const std::string prefix = path == "/" ? "/" : std::string(path) + "/";
  for (const Mount& mount : mounts) {
    if (mount.point.size() > prefix.size() && mount.point.starts_with(prefix)) {
      found.paths_.push_back(mount.point.substr(prefix.size()));
    }
  }
  return found;
}

std::optional<bool> MountsBelow::is_mount_point(std::string_view name) const {
  // nullopt lets a caller tell a table that could not be read or matched from a name that is known
  // not to be a mount point.
  if (!known_) return std::nullopt;
  return std::find(paths_.begin(), paths_.end(), name) != paths_.end();
}

MountsBelow MountsBelow::below(std::string_view name) const {
  MountsBelow found(known_);
  for (const std::string& path : paths_) {
    // Only paths that continue past name with '/' and something more are kept. From "a/b",
    // below("a") keeps "b", while "ab/c" and "a" itself are dropped.
    if (path.size() > name.size() + 1 && path.starts_with(name) && path[name.size()] == '/') {
      found.paths_.push_back(path.substr(name.size() + 1));
    }
  }
  return found;
}

const Mount* MountView::listed(dev_t device) {
  // The table is read on first use only. The pointer returned points into mounts_ and lasts until
  // the table is next read.
  if (!read_) {
    mounts_ = parse_mountinfo(read_mountinfo());
    read_ = true;
  }
  const auto found = std::find_if(mounts_.begin(), mounts_.end(),
                                  [device](const Mount& m) { return m.device == device; });
  return found == mounts_.end() ? nullptr : &*found;
}

// A device the table does not list may have been mounted since it was read:
// it is read again first.
bool MountView::on_pseudo_file_system(int fd, dev_t device) {
  const Mount* mount = listed(device);
  if (mount == nullptr) {
    // A second miss after the fresh read leaves the statfs type number to decide.
    mounts_ = parse_mountinfo(read_mountinfo());
    mount = listed(device);
  }
  if (mount != nullptr) return is_pseudo_type(mount->type);
  return has_pseudo_magic(fd);
}

MountsBelow MountView::below_directory(int fd) {
  // The table is read afresh on every call, so mounts made since the last read are seen. read_ is
  // set so listed uses this copy.
  mounts_ = parse_mountinfo(read_mountinfo());
  read_ = true;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not end the text with a null. A length filling the whole buffer may have been
  // cut short, so it is refused, as is any target not starting with '/'.
  const ssize_t length = readlink(link.c_str(), path, sizeof path);
  if (mounts_.empty() || length <= 0 || static_cast<std::size_t>(length) >= sizeof path ||
      path[0] != '/') {
    return MountsBelow::not_known();
  }
  return MountsBelow::of_path(std::string_view(path, static_cast<std::size_t>(length)), mounts_);
}

std::vector<std::string> file_system_roots() {
  std::vector<std::string> roots;
  // Duplicates are removed after sorting, so a point mounted more than once appears once. "/"
  // stands alone when nothing remains, as when the table cannot be read.
  for (const Mount& mount : parse_mountinfo(read_mountinfo())) {
    if (!is_pseudo_type(mount.type)) roots.push_back(mount.point);
  }
  if (roots.empty()) roots.push_back("/");
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

}  // namespace platform
