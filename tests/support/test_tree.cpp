// Temporary trees and child processes for the tests.
#include "test_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// It reads errno only when it throws, so call it straight after the call whose failure it reports.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Binding creates the socket file at path, and closing the descriptor at once leaves that file
// with nothing listening. The path must leave room for the terminating zero in sun_path.
void make_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  check(path.size() < sizeof address.sun_path, "socket path too long");
  std::strcpy(address.sun_path, path.c_str());
  check(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, path);
  close(fd);
}

// The last character of name is a type marker, cut off for directories, FIFOs and sockets: "b/"
// makes root/b. Links and files use the whole name. Since " -> " is four characters, "self -> ."
// links root/self to ".". O_EXCL makes a repeated file entry throw.
void make_entry(const std::string& root, const std::string& entry) {
  const auto arrow = entry.find(" -> ");
  const std::string name = arrow == std::string::npos ? entry : entry.substr(0, arrow);
  const std::string path = root + "/" + name.substr(0, name.size() - 1);
  if (arrow != std::string::npos) {
    check(symlink(entry.substr(arrow + 4).c_str(), (root + "/" + name).c_str()) == 0, entry);
  } else if (name.back() == '/') {
    check(mkdir(path.c_str(), 0755) == 0, entry);
  } else if (name.back() == '|') {
    check(mkfifo(path.c_str(), 0644) == 0, entry);
  } else if (name.back() == '=') {
    make_socket(path);
  } else {
    const int fd = open((root + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    check(fd >= 0 && write(fd, "x", 1) == 1, entry);
    close(fd);
  }
}

// Empties the directory fd, descending by descriptor, so no path grows.
void remove_below(int fd) {
  // The listing gets a duplicate because closedir closes the descriptor it was given, and fd is
  // still needed for the unlinkat calls below.
  DIR* listing = fdopendir(dup(fd));
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Anything but a directory goes with a plain unlink. A directory fails there, is made listable
    // with 0700, is emptied through its own descriptor and is then removed.
    if (unlinkat(fd, entry->d_name, 0) == 0) continue;
    fchmodat(fd, entry->d_name, 0700, 0);
    const int below = openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below < 0) continue;
    remove_below(below);
    close(below);
    unlinkat(fd, entry->d_name, AT_REMOVEDIR);
  }
  closedir(listing);
}

}  // namespace

// mkdtemp fills in the XXXXXX in place and makes the directory 0700. Widening it to 0755 lets a
// child running as another user read it.
TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/zarvelin-files-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  remove_tree(path_);
}

void TempDir::make(const std::vector<std::string>& entries) const {
  for (const std::string& entry : entries) make_entry(path_, entry);
}

bool TempDir::exists(const std::string& relative) const {
  struct stat info {};
  return lstat(at(relative).c_str(), &info) == 0;
}

void remove_tree(const std::string& path) {
  // The chmod comes first so that a root left unreadable can still be opened. A missing root or a
  // non-directory returns with nothing removed.
  chmod(path.c_str(), 0700);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  remove_below(fd);
  close(fd);
  rmdir(path.c_str());
}

void make_deep_chain(const std::string& path, int levels, const std::string& leaf) {
  // Each level is made and opened relative to the previous descriptor, which is then closed, so
  // only one directory stays open and no long path is ever spelled out. For example, levels 3
  // gives path/d/d/d/leaf.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0, path);
  for (int level = 0; level < levels; ++level) {
    check(mkdirat(fd, "d", 0755) == 0, "mkdirat");
    const int below = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = below;
    check(fd >= 0, "openat");
  }
  const int file = openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  check(file >= 0, leaf);
  close(file);
  close(fd);
}

std::size_t open_descriptors() {
  // The iterator's own descriptor on /proc/self/fd is among the entries, so the count includes it.
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

std::size_t io_threads() {
  std::size_t count = 0;
  // A thread that has exited by the time its comm is read yields an empty name and is not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zarvelin-io") ++count;
  }
  return count;
}

bool io_threads_gone() {
  // 200 tries of 10 ms give the two seconds, and the check after the loop decides the result.
  for (int tries = 0; tries < 200 && io_threads() != 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return io_threads() == 0;
}

bool has_openat2() {
  open_how how{};
  how.flags = O_PATH;
  const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0;
}

bool allow_descriptors(unsigned long count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < count) return false;
  // The soft limit is raised to the whole hard limit, not just to count.
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string run_in_child(const std::function<std::string()>& body, bool as_nobody) {
  int channel[2];
  check(pipe(channel) == 0, "pipe");
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    constexpr uid_t kNobody = 65534;
    std::string text = "child could not drop its privileges";
    // Without root the tests already run unprivileged.
    // Nothing may leave the child but its text: an exception would go on to
    // run the rest of the test program in it.
    try {
      // The group is changed before the user because, once the user is nobody, the process may no
      // longer set its group.
      if (!as_nobody || geteuid() != 0 ||
          (setresgid(kNobody, kNobody, kNobody) == 0 &&
           setresuid(kNobody, kNobody, kNobody) == 0)) {
        text = body();
      }
    } catch (const std::exception& error) {
      text = std::string("child threw: ") + error.what();
    }
    const ssize_t written = write(channel[1], text.data(), text.size());
    // _exit skips the exit handlers and stdio flushing inherited from the test program. A short
    // write exits 1, so the parent marks the text.
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // The parent closes its copy of the write end, or the reads below would never see end of file.
  close(channel[1]);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal or exiting non-zero gets the marker appended to whatever text
  // arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " [child failed]";
  return text;
}

}  // namespace test_support
