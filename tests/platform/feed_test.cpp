// A walk's I/O threads on real directories: they start below a root, feed
// the walk every directory it enters and never outlive it, give back every
// descriptor, leave scarce descriptors to the walk, and keep every erase in
// the directory that was listed while another process swaps a directory
// and a symbolic link. Built with ThreadSanitizer, these walks are also
// where a race would show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "test_tree.h"

namespace {

using test_support::TempDir;

bool is_thumbs(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return upper == "THUMBS.DB";
}

struct Walked {
  std::vector<std::string> directories;  // as the walk entered them
  int erased = 0;
  std::size_t most_threads = 0;
};

// Walks as the sweep walks: each entry probed, each directory entered walked
// at once, each THUMBS.DB erased (a failed erase is only counted out).
void walk(platform::Dir dir, const std::string& path, Walked& walked) {
  platform::Searchrec F;
  platform::FINDFIRST(std::move(dir), F);
  while (platform::DOSERROR == 0) {
    platform::Dir entered = platform::PROBE(F);
    platform::IORESULT();
    if (entered.valid()) {
      walked.directories.push_back(path + "/" + F.NAME);
      walked.most_threads = std::max(walked.most_threads, test_support::io_threads());
      walk(std::move(entered), path + "/" + F.NAME, walked);
    }
    if (is_thumbs(F.NAME)) {
      platform::File FF;
      platform::ASSIGN(FF, F);
      platform::ERASE(FF);
      walked.erased += platform::IORESULT() == 0;
    }
    platform::FINDNEXT(F);
  }
}

Walked walk_tree(const std::string& root) {
  Walked walked;
  platform::Dir dir = platform::OPEN_ROOT(root);
  platform::LOOK_AHEAD_FOR(dir, is_thumbs);
  walk(std::move(dir), "", walked);
  return walked;
}

// 20 directories of 20 directories each, a THUMBS.DB in every one.
std::vector<std::string> wide_tree() {
  std::vector<std::string> entries;
  for (int i = 0; i < 20; ++i) {
    const std::string top = "t" + std::to_string(i) + "/";
    entries.push_back(top);
    for (int j = 0; j < 20; ++j) {
      entries.push_back(top + "s" + std::to_string(j) + "/");
      entries.push_back(top + "s" + std::to_string(j) + "/thumbs.db");
    }
  }
  return entries;
}

// The I/O threads keep to the walk's rules through openat2's; where the
// system refuses it, the walk goes alone (tested on its own).
class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::has_openat2()) GTEST_SKIP() << "no openat2: the walk goes alone";
    tree_.make(wide_tree());
  }
  TempDir tree_;
};

TEST_F(Feed, ThreadsFeedEveryDirectoryOnceInTheWalksOrderAndEndWithTheWalk) {
  const std::size_t descriptors_before = test_support::open_descriptors();
  const Walked walked = walk_tree(tree_.path());
  EXPECT_GT(walked.most_threads, 0U) << "no thread worked for the walk";
  EXPECT_EQ(walked.erased, 20 * 20);
  // The walk's order is its listings' order, depth first: every directory
  // entered once, each top directory followed by its own subdirectories.
  std::vector<std::string> sorted = walked.directories;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  ASSERT_EQ(walked.directories.size(), 20U + 20 * 20);
  for (std::size_t i = 0; i < walked.directories.size(); i += 21) {
    const std::string& top = walked.directories[i];
    for (std::size_t j = 1; j <= 20; ++j) {
      EXPECT_EQ(walked.directories[i + j].rfind(top + "/", 0), 0U) << walked.directories[i + j];
    }
  }
  EXPECT_TRUE(test_support::io_threads_gone());
  EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

// The walk's end asks its threads to stop, wherever it is: after the first
// directory of many, nothing ahead of it is kept.
TEST_F(Feed, AWalkEndedEarlyLeavesNoThreadAndNoDescriptor) {
  const std::size_t descriptors_before = test_support::open_descriptors();
  {
    platform::Dir root = platform::OPEN_ROOT(tree_.path());
    platform::Searchrec F;
    platform::FINDFIRST(std::move(root), F);
    platform::Dir first = platform::PROBE(F);
    ASSERT_TRUE(first.valid());
    platform::Searchrec inside;
    platform::FINDFIRST(std::move(first), inside);
    EXPECT_EQ(platform::DOSERROR, 0);
  }
  EXPECT_TRUE(test_support::io_threads_gone());
  EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

// With a limit this low every descriptor is the walk's: no thread starts,
// and the walk still reaches every directory.
TEST_F(Feed, NoThreadWhereDescriptorsAreScarce) {
  const std::string outcome = test_support::run_in_child(
      [&] {
        const rlimit low{16, 16};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit failed");
        const Walked walked = walk_tree(tree_.path());
        return "entered " + std::to_string(walked.directories.size()) + ", threads " +
               std::to_string(walked.most_threads);
      },
      false);
  EXPECT_EQ(outcome, "entered 420, threads 0");
}

// With room for threads but not for every level of a deep chain, the walk
// closes its shallow levels and the threads hold no descriptor of theirs
// open behind them: the limit is never met.
TEST_F(Feed, AChainDeeperThanTheLimitIsWalkedWithThreadsWithinIt) {
  constexpr int kLevels = 300;
  test_support::make_deep_chain(tree_.at("t0"), kLevels, "thumbs.db");
  const std::string outcome = test_support::run_in_child(
      [&] {
        const rlimit low{80, 80};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit failed");
        const Walked walked = walk_tree(tree_.path());
        return "entered " + std::to_string(walked.directories.size()) + ", threads " +
               std::to_string(walked.most_threads > 0);
      },
      false);
  EXPECT_EQ(outcome, "entered " + std::to_string(20 + 20 * 20 + kLevels) + ", threads 1");
}

TEST(FeedWithoutOpenat2, TheWalkGoesAloneAndReachesEveryDirectory) {
  if (test_support::has_openat2()) GTEST_SKIP() << "openat2 is not refused";
  TempDir tree;
  tree.make(wide_tree());
  const Walked walked = walk_tree(tree.path());
  EXPECT_EQ(walked.directories.size(), 20U + 20 * 20);
  EXPECT_EQ(walked.most_threads, 0U);
}

// ---- A directory and a symbolic link swapped during sweeps ---------------

// Swaps two names of a directory in a loop (renameat2 RENAME_EXCHANGE)
// until told to stop.
class Swapper {
 public:
  Swapper(const std::string& directory, std::string one, std::string other)
      : fd_(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        thread_([this, one = std::move(one), other = std::move(other)] {
          while (!stop_) {
            renameat2(fd_, one.c_str(), fd_, other.c_str(), RENAME_EXCHANGE);
            ++swaps_;
          }
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  long swaps() const { return swaps_; }

 private:
  const int fd_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> swaps_ = 0;
  std::thread thread_;
};

// The swapped directory, by a descriptor of its own: its THUMBS.DB files are
// put back there, never through a name that may be the link.
class SwappedDirectory {
 public:
  explicit SwappedDirectory(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~SwappedDirectory() { close(fd_); }
  void put_back_thumbs() const {
    for (const char* name : {"THUMBS.DB", "deep/thumbs.db"}) {
      close(openat(fd_, name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    }
  }
  bool has(const char* name) const {
    struct stat info {};
    return fstatat(fd_, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  const int fd_;
};

TEST_F(Feed, SwappingADirectoryAndALinkNeverMovesAnEraseOutOfTheTree) {
  TempDir outside;
  const std::vector<std::string> outside_entries = {"THUMBS.DB", "deep/", "deep/thumbs.db",
                                                    "deep/keep", "keep"};
  outside.make(outside_entries);
  tree_.make({"x/", "x/swapped/", "x/swapped/deep/", "x/swapped/keep", "x/swapped/deep/keep",
              "x/later/", "x/later/keep", "x/link -> " + outside.path()});
  const SwappedDirectory swapped(tree_.at("x/swapped"));
  int erased = 0;
  {
    const Swapper swapper(tree_.at("x"), "swapped", "link");
    for (int sweep = 0; sweep < 100; ++sweep) {
      swapped.put_back_thumbs();
      erased += walk_tree(tree_.path()).erased;
      for (const std::string& entry : outside_entries) {
        ASSERT_TRUE(outside.exists(entry)) << entry << " deleted in sweep " << sweep;
      }
    }
    EXPECT_GT(swapper.swaps(), 100);
  }
  EXPECT_GT(erased, 0);
  EXPECT_TRUE(swapped.has("keep"));
  EXPECT_TRUE(swapped.has("deep/keep"));
  EXPECT_TRUE(tree_.exists("x/later/keep"));
}

}  // namespace
