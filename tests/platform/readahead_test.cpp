// Helper threads reading ahead of a real walk over real directories: they
// start below a root, never outlive its listing or a stop, give back every
// descriptor, and leave scarce descriptors to the walk. Built with
// ThreadSanitizer, these walks are also where a race would show.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "test_tree.h"

namespace {

using test_support::TempDir;

// Threads of this process that read ahead of the walk, by the name they
// are given (a sanitizer's own threads do not count).
std::size_t helpers() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zarvelin-ahead") ++count;
  }
  return count;
}

// A joined thread may show in /proc for a moment after its join returned:
// the system lets it go just after it wakes the joiner.
bool helpers_gone() {
  for (int tries = 0; tries < 100 && helpers() != 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return helpers() == 0;
}

// Walks as the sweep walks: each entry probed, each directory entered
// walked at once; on_entered runs after every directory entered.
void walk(platform::Dir dir, const std::function<void()>& on_entered) {
  platform::Searchrec F;
  platform::FINDFIRST(std::move(dir), F);
  while (platform::DOSERROR == 0) {
    platform::Dir entered = platform::PROBE(F);
    platform::IORESULT();
    if (entered.valid()) {
      on_entered();
      walk(std::move(entered), on_entered);
    }
    platform::FINDNEXT(F);
  }
}

// 20 directories of 20 directories each, a file in every one.
void make_wide_tree(const TempDir& tree) {
  std::vector<std::string> entries;
  for (int i = 0; i < 20; ++i) {
    const std::string top = "t" + std::to_string(i) + "/";
    entries.push_back(top);
    for (int j = 0; j < 20; ++j) {
      entries.push_back(top + "s" + std::to_string(j) + "/");
      entries.push_back(top + "s" + std::to_string(j) + "/file");
    }
  }
  tree.make(entries);
}

struct WalkSeen {
  int entered = 0;
  std::size_t most_helpers = 0;
};

WalkSeen walk_tree(const std::string& root, const std::function<void(int entered)>& also) {
  WalkSeen seen;
  walk(platform::OPEN_ROOT(root), [&] {
    ++seen.entered;
    seen.most_helpers = std::max(seen.most_helpers, helpers());
    also(seen.entered);
  });
  return seen;
}

// The helpers keep to the walk's rules through openat2's; where the system
// refuses it, nothing reads ahead (tested on its own).
class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::has_openat2()) GTEST_SKIP() << "no openat2: nothing reads ahead";
    make_wide_tree(tree_);
  }
  TempDir tree_;
};

class WithoutOpenat2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_support::has_openat2()) GTEST_SKIP() << "openat2 is not refused";
    make_wide_tree(tree_);
  }
  TempDir tree_;
};

TEST_F(ReadAhead, HelpersRunBelowARootAndEndWithItsListing) {
  const std::size_t descriptors_before = test_support::open_descriptors();
  const WalkSeen seen = walk_tree(tree_.path(), [](int) {});
  EXPECT_EQ(seen.entered, 20 + 20 * 20);
  EXPECT_GT(seen.most_helpers, 0U) << "nothing read ahead of the walk";
  EXPECT_TRUE(helpers_gone());
  EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

TEST_F(ReadAhead, StoppingEndsEveryHelperAtOnceAndTheWalkGoesOn) {
  const std::size_t descriptors_before = test_support::open_descriptors();
  std::size_t helpers_after_stop = 0;
  int entered_after_stop = 0;
  const WalkSeen seen = walk_tree(tree_.path(), [&](int entered) {
    if (entered == 5) {
      platform::STOP_READING_AHEAD();
      helpers_after_stop = helpers_gone() ? 0 : helpers();
    } else if (entered > 5) {
      ++entered_after_stop;
      EXPECT_EQ(helpers(), 0U) << "a helper came back after the stop";
    }
  });
  EXPECT_GT(seen.most_helpers, 0U);
  EXPECT_EQ(helpers_after_stop, 0U);
  EXPECT_EQ(entered_after_stop, 20 + 20 * 20 - 5);
  EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

// With a limit this low every descriptor is the walk's: nothing reads ahead,
// and the walk still reaches every directory.
TEST_F(ReadAhead, NoHelperWhereDescriptorsAreScarce) {
  const std::string outcome = test_support::run_in_child(
      [&] {
        const rlimit low{16, 16};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit failed");
        const WalkSeen seen = walk_tree(tree_.path(), [](int) {});
        return "entered " + std::to_string(seen.entered) + ", helpers " +
               std::to_string(seen.most_helpers);
      },
      false);
  EXPECT_EQ(outcome, "entered 420, helpers 0");
}

TEST_F(WithoutOpenat2, NoHelperReadsAndTheWalkReachesEveryDirectory) {
  const WalkSeen seen = walk_tree(tree_.path(), [](int) {});
  EXPECT_EQ(seen.entered, 20 + 20 * 20);
  EXPECT_EQ(seen.most_helpers, 0U);
}

}  // namespace
