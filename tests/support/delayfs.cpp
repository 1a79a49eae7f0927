// Only Linux code: a FUSE file system for the tests and the benchmarks that
// passes every request through to a backing directory, and on the way makes
// it as slow, stuck or broken as a network share can be:
//
//   delayfs [options] BACKING MOUNTPOINT      (stays in the foreground)
//     --delay-us N          every request first waits N microseconds
//     --cache-seconds S     entry, attribute and negative timeouts (0, the
//                           default: the kernel caches nothing, as a cold
//                           client); readdirplus is always off
//     --slow NAME:MS        opening or reading a directory named NAME waits
//                           MS milliseconds more (the first read of each
//                           opening only)
//     --slow NAME:OPS:MS    the same for the operations OPS only, a comma
//                           list of opendir, readdir, getattr
//     --hang NAME           opening a directory named NAME never returns
//                           until the tool gets SIGUSR2, is unmounted, its
//                           connection is aborted, or the process waiting
//                           for it is killed (as a network client gives up
//                           a hung server's request when its process dies)
//     --hang-hard NAME      the same, but the request outlives even the
//                           death of the process that made it, as on a
//                           server that answers nothing at all
//     --fail NAME:OP:ERRNO  OP (opendir, readdir, unlink, getattr) on an entry
//                           named NAME fails with ERRNO (a number or a name
//                           such as EIO)
//     --counts FILE         requests by kind, one "kind count" line each,
//                           written to FILE at the end and on SIGUSR1
//     --threads N           at most N threads serve requests (default 64)
//
// Files keep their inode numbers, owners and modes, and the kernel checks
// permissions by them (default_permissions), so a test run as another user
// sees what it would see on a disk.
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum Kind {
  GETATTR,
  READLINK,
  MKNOD,
  MKDIR,
  UNLINK,
  RMDIR,
  SYMLINK,
  RENAME,
  LINK,
  CHMOD,
  CHOWN,
  TRUNCATE,
  OPEN,
  READ,
  WRITE,
  STATFS,
  RELEASE,
  OPENDIR,
  READDIR,
  RELEASEDIR,
  ACCESS,
  CREATE,
  UTIMENS,
  KINDS
};

constexpr std::array<const char*, KINDS> KIND_NAMES = {
    "getattr", "readlink", "mknod",   "mkdir",      "unlink", "rmdir",  "symlink", "rename",
    "link",    "chmod",    "chown",   "truncate",   "open",   "read",   "write",   "statfs",
    "release", "opendir",  "readdir", "releasedir", "access", "create", "utimens"};

struct Rule {
  std::string name;
  unsigned kinds = 0;  // bits by Kind
  int milliseconds = 0;
  int error = 0;
};

struct Settings {
  std::string backing;
  long delay_us = 0;
  double cache_seconds = 0;
  std::vector<Rule> slow;
  std::vector<std::string> hang;
  std::vector<std::string> hang_hard;
  std::vector<Rule> fail;
  std::string counts_file;
  unsigned threads = 64;
};

Settings settings;
int backing_fd = -1;
std::array<std::atomic<unsigned long>, KINDS> counts{};
volatile sig_atomic_t released = 0;
volatile sig_atomic_t counts_wanted = 0;

constexpr unsigned bit(Kind kind) {
  return 1u << kind;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "delayfs: %s\nusage: delayfs [options] BACKING MOUNTPOINT\n", why);
  std::exit(2);
}

// ---- Options --------------------------------------------------------------

int error_number(const std::string& text) {
  static const std::pair<const char*, int> known[] = {
      {"EIO", EIO},         {"EACCES", EACCES},       {"EPERM", EPERM},       {"ENOENT", ENOENT},
      {"ENOTDIR", ENOTDIR}, {"ETIMEDOUT", ETIMEDOUT}, {"ENOTCONN", ENOTCONN}, {"EROFS", EROFS},
      {"ENOMEM", ENOMEM},   {"ESTALE", ESTALE},       {"EBUSY", EBUSY},       {"ENOSPC", ENOSPC}};
  for (const auto& [name, number] : known) {
    if (text == name) return number;
  }
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || number <= 0) usage("unknown error number");
  return static_cast<int>(number);
}

unsigned kinds_named(const std::string& list) {
  unsigned kinds = 0;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, end - start);
    bool found = false;
    for (int kind = 0; kind < KINDS; ++kind) {
      if (name == KIND_NAMES[static_cast<std::size_t>(kind)]) {
        kinds |= bit(static_cast<Kind>(kind));
        found = true;
      }
    }
    if (!found) usage("unknown operation");
    start = end + 1;
  }
  return kinds;
}

std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
    parts.push_back(text.substr(start, colon - start));
  parts.push_back(text.substr(start));
  return parts;
}

Rule slow_rule(const std::string& text) {
  const std::vector<std::string> parts = fields(text);
  if (parts.size() == 2)
    return {parts[0], bit(OPENDIR) | bit(READDIR), std::atoi(parts[1].c_str())};
  if (parts.size() == 3) return {parts[0], kinds_named(parts[1]), std::atoi(parts[2].c_str())};
  usage("--slow takes NAME:MS or NAME:OPS:MS");
}

Rule fail_rule(const std::string& text) {
  const std::vector<std::string> parts = fields(text);
  if (parts.size() != 3) usage("--fail takes NAME:OP:ERRNO");
  return {parts[0], kinds_named(parts[1]), 0, error_number(parts[2])};
}

// Our options come first; what follows them is BACKING and MOUNTPOINT.
std::string parse(int argc, char** argv) {
  int i = 1;
  auto value = [&](const char* option) -> std::string {
    if (i + 1 >= argc) usage(option);
    return argv[++i];
  };
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--delay-us") {
      settings.delay_us = std::atol(value("--delay-us").c_str());
    } else if (option == "--cache-seconds") {
      settings.cache_seconds = std::atof(value("--cache-seconds").c_str());
    } else if (option == "--slow") {
      settings.slow.push_back(slow_rule(value("--slow")));
    } else if (option == "--hang") {
      settings.hang.push_back(value("--hang"));
    } else if (option == "--hang-hard") {
      settings.hang_hard.push_back(value("--hang-hard"));
    } else if (option == "--fail") {
      settings.fail.push_back(fail_rule(value("--fail")));
    } else if (option == "--counts") {
      settings.counts_file = value("--counts");
    } else if (option == "--threads") {
      settings.threads = static_cast<unsigned>(std::atoi(value("--threads").c_str()));
    } else {
      usage("unknown option");
    }
  }
  if (argc - i != 2) usage("BACKING and MOUNTPOINT are needed");
  settings.backing = argv[i];
  return argv[i + 1];
}

// ---- Requests -------------------------------------------------------------

std::string_view base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The path relative to the backing directory: "." for the root.
std::string relative(const char* path) {
  while (*path == '/') ++path;
  return *path == '\0' ? std::string(".") : std::string(path);
}

void sleep_ms(long milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool session_over() {
  fuse_context* context = fuse_get_context();
  return context != nullptr && context->fuse != nullptr &&
         fuse_session_exited(fuse_get_session(context->fuse)) != 0;
}

bool named_in(const std::vector<std::string>& names, const char* path) {
  for (const std::string& name : names) {
    if (base_name(path) == name) return true;
  }
  return false;
}

// A directory that never answers: the request stays until the tool is told
// to let it go or the session ends, so that it can still be unmounted. The
// kernel asks to interrupt a request whose process is killed, and waits for
// the answer: a soft hang gives up then, a hard one does not.
int hang_if_asked(const char* path) {
  const bool soft = named_in(settings.hang, path);
  if (!soft && !named_in(settings.hang_hard, path)) return 0;
  for (;;) {
    if (released != 0) return 0;
    if (session_over()) return -EIO;
    if (soft && fuse_interrupted() != 0) return -EINTR;
    sleep_ms(5);
  }
}

// Every request: counted, delayed, then slowed or failed by the rules for
// its entry's name. 0, or the negative error the request fails with.
int request(Kind kind, const char* path, bool first_read = true) {
  counts[kind].fetch_add(1, std::memory_order_relaxed);
  if (settings.delay_us > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(settings.delay_us));
  const std::string_view name = base_name(path);
  for (const Rule& rule : settings.slow) {
    if ((rule.kinds & bit(kind)) != 0 && name == rule.name && first_read)
      sleep_ms(rule.milliseconds);
  }
  for (const Rule& rule : settings.fail) {
    if ((rule.kinds & bit(kind)) != 0 && name == rule.name) return -rule.error;
  }
  return kind == OPENDIR ? hang_if_asked(path) : 0;
}

int result(int value) {
  return value < 0 ? -errno : value;
}

// ---- Operations ------------------------------------------------------------

int do_getattr(const char* path, struct stat* info, fuse_file_info*) {
  if (const int refused = request(GETATTR, path)) return refused;
  return result(fstatat(backing_fd, relative(path).c_str(), info, AT_SYMLINK_NOFOLLOW));
}

int do_readlink(const char* path, char* buffer, size_t size) {
  if (const int refused = request(READLINK, path)) return refused;
  const ssize_t length = readlinkat(backing_fd, relative(path).c_str(), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}

int do_mknod(const char* path, mode_t mode, dev_t device) {
  if (const int refused = request(MKNOD, path)) return refused;
  return result(mknodat(backing_fd, relative(path).c_str(), mode, device));
}

int do_mkdir(const char* path, mode_t mode) {
  if (const int refused = request(MKDIR, path)) return refused;
  return result(mkdirat(backing_fd, relative(path).c_str(), mode));
}

int do_unlink(const char* path) {
  if (const int refused = request(UNLINK, path)) return refused;
  return result(unlinkat(backing_fd, relative(path).c_str(), 0));
}

int do_rmdir(const char* path) {
  if (const int refused = request(RMDIR, path)) return refused;
  return result(unlinkat(backing_fd, relative(path).c_str(), AT_REMOVEDIR));
}

int do_symlink(const char* target, const char* path) {
  if (const int refused = request(SYMLINK, path)) return refused;
  return result(symlinkat(target, backing_fd, relative(path).c_str()));
}

int do_rename(const char* from, const char* to, unsigned int flags) {
  if (const int refused = request(RENAME, to)) return refused;
  return result(
      renameat2(backing_fd, relative(from).c_str(), backing_fd, relative(to).c_str(), flags));
}

int do_link(const char* from, const char* to) {
  if (const int refused = request(LINK, to)) return refused;
  return result(linkat(backing_fd, relative(from).c_str(), backing_fd, relative(to).c_str(), 0));
}

int do_chmod(const char* path, mode_t mode, fuse_file_info*) {
  if (const int refused = request(CHMOD, path)) return refused;
  return result(fchmodat(backing_fd, relative(path).c_str(), mode, 0));
}

int do_chown(const char* path, uid_t owner, gid_t group, fuse_file_info*) {
  if (const int refused = request(CHOWN, path)) return refused;
  return result(fchownat(backing_fd, relative(path).c_str(), owner, group, AT_SYMLINK_NOFOLLOW));
}

int do_truncate(const char* path, off_t size, fuse_file_info* file) {
  if (const int refused = request(TRUNCATE, path)) return refused;
  if (file != nullptr) return result(ftruncate(static_cast<int>(file->fh), size));
  const int fd = openat(backing_fd, relative(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int done = result(ftruncate(fd, size));
  close(fd);
  return done;
}

int do_open(const char* path, fuse_file_info* file) {
  if (const int refused = request(OPEN, path)) return refused;
  const int fd = openat(backing_fd, relative(path).c_str(), file->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int do_create(const char* path, mode_t mode, fuse_file_info* file) {
  if (const int refused = request(CREATE, path)) return refused;
  const int fd = openat(backing_fd, relative(path).c_str(), file->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int do_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  if (const int refused = request(READ, path)) return refused;
  const ssize_t got = pread(static_cast<int>(file->fh), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int do_write(const char* path, const char* buffer, size_t size, off_t offset,
             fuse_file_info* file) {
  if (const int refused = request(WRITE, path)) return refused;
  const ssize_t put = pwrite(static_cast<int>(file->fh), buffer, size, offset);
  return put < 0 ? -errno : static_cast<int>(put);
}

int do_statfs(const char* path, struct statvfs* info) {
  if (const int refused = request(STATFS, path)) return refused;
  return result(fstatvfs(backing_fd, info));
}

int do_release(const char* path, fuse_file_info* file) {
  request(RELEASE, path);
  close(static_cast<int>(file->fh));
  return 0;
}

int do_access(const char* path, int mode) {
  if (const int refused = request(ACCESS, path)) return refused;
  return result(faccessat(backing_fd, relative(path).c_str(), mode, AT_SYMLINK_NOFOLLOW));
}

int do_utimens(const char* path, const struct timespec times[2], fuse_file_info*) {
  if (const int refused = request(UTIMENS, path)) return refused;
  return result(utimensat(backing_fd, relative(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// A directory's listing is read through a DIR of its own, positioned by
// the offsets the kernel hands back.
int do_opendir(const char* path, fuse_file_info* file) {
  if (const int refused = request(OPENDIR, path)) return refused;
  const int fd = openat(backing_fd, relative(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  file->fh = reinterpret_cast<std::uint64_t>(listing);
  return 0;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
               fuse_file_info* file, fuse_readdir_flags) {
  if (const int refused = request(READDIR, path, offset == 0)) return refused;
  DIR* listing = reinterpret_cast<DIR*>(file->fh);
  if (offset != telldir(listing)) seekdir(listing, offset);
  errno = 0;
  while (const dirent* entry = readdir(listing)) {
    struct stat shown {};
    shown.st_ino = entry->d_ino;
    shown.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &shown, telldir(listing), static_cast<fuse_fill_dir_flags>(0)))
      return 0;
  }
  return -errno;
}

int do_releasedir(const char* path, fuse_file_info* file) {
  request(RELEASEDIR, path);
  closedir(reinterpret_cast<DIR*>(file->fh));
  return 0;
}

void* do_init(fuse_conn_info* connection, fuse_config* config) {
  connection->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  config->use_ino = 1;
  config->entry_timeout = settings.cache_seconds;
  config->attr_timeout = settings.cache_seconds;
  config->negative_timeout = settings.cache_seconds;
  config->kernel_cache = 0;
  config->nullpath_ok = 0;
  return nullptr;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.getattr = do_getattr;
  ops.readlink = do_readlink;
  ops.mknod = do_mknod;
  ops.mkdir = do_mkdir;
  ops.unlink = do_unlink;
  ops.rmdir = do_rmdir;
  ops.symlink = do_symlink;
  ops.rename = do_rename;
  ops.link = do_link;
  ops.chmod = do_chmod;
  ops.chown = do_chown;
  ops.truncate = do_truncate;
  ops.open = do_open;
  ops.read = do_read;
  ops.write = do_write;
  ops.statfs = do_statfs;
  ops.release = do_release;
  ops.opendir = do_opendir;
  ops.readdir = do_readdir;
  ops.releasedir = do_releasedir;
  ops.init = do_init;
  ops.access = do_access;
  ops.create = do_create;
  ops.utimens = do_utimens;
  return ops;
}

// ---- Counts -----------------------------------------------------------------

void write_counts() {
  if (settings.counts_file.empty()) return;
  const std::string partial = settings.counts_file + ".part";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return;
  for (std::size_t kind = 0; kind < KINDS; ++kind)
    std::fprintf(out, "%s %lu\n", KIND_NAMES[kind], counts[kind].load());
  std::fclose(out);
  std::rename(partial.c_str(), settings.counts_file.c_str());
}

extern "C" void on_release_signal(int) {
  released = 1;
}

extern "C" void on_counts_signal(int) {
  counts_wanted = 1;
}

// Counts are written by a thread of their own, since a signal handler may
// not write a file.
void* count_writer(void*) {
  for (;;) {
    if (counts_wanted != 0) {
      counts_wanted = 0;
      write_counts();
    }
    sleep_ms(5);
  }
}

void install(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(number, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mountpoint = parse(argc, argv);
  backing_fd = open(settings.backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (backing_fd < 0) usage("BACKING is not a directory");
  install(SIGUSR2, on_release_signal);
  install(SIGUSR1, on_counts_signal);
  pthread_t writer;
  pthread_create(&writer, nullptr, count_writer, nullptr);
  const std::string threads = "max_threads=" + std::to_string(settings.threads) +
                              ",max_idle_threads=" + std::to_string(settings.threads);
  std::vector<std::string> arguments = {
      argv[0], "-f",    "-o",      "default_permissions,allow_other,fsname=delayfs,subtype=delayfs",
      "-o",    threads, mountpoint};
  std::vector<char*> fuse_argv;
  for (std::string& argument : arguments) fuse_argv.push_back(argument.data());
  const fuse_operations ops = operations();
  const int status = fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &ops, nullptr);
  write_counts();
  return status;
}
