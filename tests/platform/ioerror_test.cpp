// The I/O error numbers a failed erase leaves, each failure caused for real
// and met through the file layer's own erase: a file gone since it was
// listed, a directory by that name, a refusal, an immutable file, a mount
// point, a read-only file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "case_name.h"
#include "platform/files.h"
#include "platform/ioerror_posix.h"
#include "test_tree.h"

namespace {

using test_support::TempDir;

// Each step returns "" or why the case cannot be made here.
using Step = std::function<std::string(const TempDir&)>;

std::string nothing(const TempDir&) {
  return "";
}

bool change_immutable_flag(int fd, bool immutable) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

std::string set_immutable(const std::string& path, bool immutable) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool done = fd >= 0 && change_immutable_flag(fd, immutable);
  if (fd >= 0) close(fd);
  return done ? "" : "this file system keeps no immutable flag, or this user may not set it";
}

std::string in_private_mounts() {
  return unshare(CLONE_NEWNS) == 0 &&
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
             ? ""
             : "no mount namespace here";
}

struct EraseFailure {
  const char* label;
  std::vector<std::string> entries;  // below the tree; d/thumbs.db is erased
  Step before;                       // in the test itself, before the child
  Step prepare;                      // in the child, before d is listed
  Step meanwhile;                    // between the listing and the erase
  Step undo;                         // afterwards, in the test itself
  bool as_nobody;
  std::uint16_t number;
};

void PrintTo(const EraseFailure& c, std::ostream* out) {
  *out << c.label;
}

const EraseFailure kEraseFailures[] = {
    {"gone since it was listed: 2",
     {"d/", "d/thumbs.db"},
     nothing,
     nothing,
     [](const TempDir& tree) {
       return unlink(tree.at("d/thumbs.db").c_str()) == 0 ? "" : "unlink";
     },
     nothing,
     false,
     2},
    {"a directory by that name: 2",
     {"d/", "d/thumbs.db/"},
     nothing,
     nothing,
     nothing,
     nothing,
     false,
     2},
    {"refused to another user: 5",
     {"d/", "d/thumbs.db"},
     [](const TempDir& tree) { return chmod(tree.at("d").c_str(), 0555) == 0 ? "" : "chmod"; },
     nothing,
     nothing,
     [](const TempDir& tree) { return chmod(tree.at("d").c_str(), 0755) == 0 ? "" : "chmod"; },
     true,
     5},
    {"immutable: 5",
     {"d/", "d/thumbs.db"},
     [](const TempDir& tree) { return set_immutable(tree.at("d/thumbs.db"), true); },
     nothing,
     nothing,
     [](const TempDir& tree) { return set_immutable(tree.at("d/thumbs.db"), false); },
     false,
     5},
    {"a mount point: 5",
     {"d/", "d/thumbs.db", "other"},
     nothing,
     [](const TempDir& tree) {
       const std::string refused = in_private_mounts();
       if (!refused.empty()) return refused;
       return mount(tree.at("other").c_str(), tree.at("d/thumbs.db").c_str(), nullptr, MS_BIND,
                    nullptr) == 0
                  ? std::string()
                  : std::string("no bind mount");
     },
     nothing,
     nothing,
     false,
     5},
    {"a read-only file system: 150",
     {"d/"},
     nothing,
     [](const TempDir& tree) {
       const std::string refused = in_private_mounts();
       if (!refused.empty()) return refused;
       const std::string d = tree.at("d");
       if (mount("tmpfs", d.c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("no tmpfs");
       tree.make({"d/thumbs.db"});
       return mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0
                  ? std::string()
                  : std::string("no read-only remount");
     },
     nothing,
     nothing,
     false,
     150},
};

class EraseFailureTest : public testing::TestWithParam<EraseFailure> {};

// Lists d up to thumbs.db and erases it there; "number=N", or why not.
std::string erase_in_d(const TempDir& tree, const EraseFailure& c) {
  if (const std::string refused = c.prepare(tree); !refused.empty()) return refused;
  platform::INOUTRES = 0;
  platform::Searchrec F;
  platform::FINDFIRST(platform::OPEN_ROOT(tree.at("d")), F);
  while (platform::DOSERROR == 0 && F.NAME != "thumbs.db") platform::FINDNEXT(F);
  if (platform::DOSERROR != 0) return "thumbs.db not listed";
  if (const std::string refused = c.meanwhile(tree); !refused.empty()) return refused;
  platform::File FF;
  platform::ASSIGN(FF, F);
  platform::ERASE(FF);
  return "number=" + std::to_string(platform::IORESULT());
}

TEST_P(EraseFailureTest, LeavesItsNumber) {
  const EraseFailure& c = GetParam();
  TempDir tree;
  tree.make(c.entries);
  std::string seen = c.before(tree);
  if (seen.empty()) {
    seen = test_support::run_in_child([&] { return erase_in_d(tree, c); }, c.as_nobody);
  }
  c.undo(tree);
  if (!seen.starts_with("number=")) GTEST_SKIP() << seen;
  EXPECT_EQ(seen, "number=" + std::to_string(c.number));
}

INSTANTIATE_TEST_SUITE_P(Erases, EraseFailureTest, testing::ValuesIn(kEraseFailures),
                         test_support::case_name<EraseFailure>);

// A failure the table does not know still stops the program: its number is
// never 0.
TEST(IoErrorNumber, OfAnUnknownFailureIsAGeneralFailure) {
  EXPECT_EQ(platform::io_error_number(EDOM), 162);
  EXPECT_EQ(platform::io_error_number(0), 162);
}

}  // namespace
