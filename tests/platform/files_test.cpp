// Listings, probes, erases, roots and directory changes against real
// temporary directories.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "platform/levels_linux.h"
#include "platform/walk_linux.h"
#include "test_tree.h"

namespace {

using test_support::case_name;
using test_support::TempDir;

struct Listed {
  std::int16_t first_status = 0;
  std::string first_name;
  std::vector<std::string> names;  // sorted
};

Listed list_all(platform::Dir dir) {
  Listed listed;
  platform::Searchrec F;
  platform::FINDFIRST(std::move(dir), F);
  listed.first_status = platform::DOSERROR;
  listed.first_name = F.NAME;
  while (platform::DOSERROR == 0) {
    listed.names.push_back(F.NAME);
    platform::FINDNEXT(F);
  }
  std::sort(listed.names.begin(), listed.names.end());
  return listed;
}

// Lists dir until its entry name and hands use the record on it.
template <typename Use>
void at_entry(platform::Dir dir, const std::string& name, Use use) {
  platform::Searchrec F;
  platform::FINDFIRST(std::move(dir), F);
  while (platform::DOSERROR == 0 && F.NAME != name) platform::FINDNEXT(F);
  if (platform::DOSERROR != 0) throw std::runtime_error("no entry " + name);
  use(F);
}

template <typename Use>
void at_entry(const std::string& dir_path, const std::string& name, Use use) {
  at_entry(platform::OPEN_ROOT(dir_path), name, use);
}

struct Probed {
  bool entered = false;
  std::uint16_t number = 0;
};

Probed probe(platform::Dir dir, const std::string& name) {
  Probed probed;
  at_entry(std::move(dir), name, [&](const platform::Searchrec& F) {
    probed.entered = platform::PROBE(F).valid();
    probed.number = platform::IORESULT();
  });
  return probed;
}

Probed probe(const std::string& dir_path, const std::string& name) {
  return probe(platform::OPEN_ROOT(dir_path), name);
}

std::string describe(const Probed& probed) {
  return "entered=" + std::to_string(probed.entered) + " number=" + std::to_string(probed.number);
}

std::uint16_t erase(const std::string& dir_path, const std::string& name) {
  at_entry(dir_path, name, [](const platform::Searchrec& F) {
    platform::File FF;
    platform::ASSIGN(FF, F);
    platform::ERASE(FF);
  });
  return platform::IORESULT();
}

// What a walk of the layer alone sees: every entry listed, every directory
// entered, every THUMBS.DB erased.
struct Walked {
  int entries = 0;
  int directories = 0;
  int erased = 0;
  std::size_t most_open_levels = 0;
  std::size_t budget = 0;
};

bool is_thumbs_db(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return name == "THUMBS.DB";
}

void walk(platform::Dir dir, Walked& walked) {
  platform::Searchrec F;
  platform::FINDFIRST(std::move(dir), F);
  for (; platform::DOSERROR == 0; platform::FINDNEXT(F)) {
    ++walked.entries;
    platform::Dir entered = platform::PROBE(F);
    walked.most_open_levels =
        std::max(walked.most_open_levels, platform::levels_of(F)->open_count());
    walked.budget = platform::levels_of(F)->budget();
    if (platform::IORESULT() == 0) {
      ++walked.directories;
      walk(std::move(entered), walked);
    }
    if (is_thumbs_db(F.NAME)) {
      platform::File FF;
      platform::ASSIGN(FF, F);
      platform::ERASE(FF);
      if (platform::IORESULT() == 0) ++walked.erased;
    }
  }
}

// Every test starts with no pending error and ends in the directory it
// started in.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::INOUTRES = 0;
    start_directory_ = std::filesystem::current_path().string();
  }
  void TearDown() override {
    std::filesystem::current_path(start_directory_);
    platform::INOUTRES = 0;
  }

  TempDir tree_;

 private:
  std::string start_directory_;
};

// ---- Listing ------------------------------------------------------------

struct ListingCase {
  const char* label;
  std::vector<std::string> entries;
  std::int16_t first_status;
  std::vector<std::string> names;
};

const ListingCase kListingCases[] = {
    {"empty directory fails with 18", {}, 18, {}},
    {"hidden entries but no dots",
     {".hidden", "...", "..x", "a"},
     0,
     {"...", "..x", ".hidden", "a"}},
    {"every kind of entry", {"d/", "f", "l -> f", "p|", "s="}, 0, {"d", "f", "l", "p", "s"}},
};

class ListingTest : public FilesTest, public testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTest, DeliversEveryEntryOnce) {
  for (const std::string& entry : GetParam().entries) tree_.make({entry});
  const Listed listed = list_all(platform::OPEN_ROOT(tree_.path()));
  EXPECT_EQ(listed.first_status, GetParam().first_status);
  EXPECT_EQ(listed.names, GetParam().names);
  EXPECT_FALSE(listed.first_name.empty());
}

INSTANTIATE_TEST_SUITE_P(Trees, ListingTest, testing::ValuesIn(kListingCases),
                         case_name<ListingCase>);

TEST_F(FilesTest, ListingSpanningManyBatchesDeliversEveryEntry) {
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::string(200, 'n') + std::to_string(i));
    tree_.make({expected.back()});
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_all(platform::OPEN_ROOT(tree_.path())).names, expected);
}

TEST_F(FilesTest, ExhaustedListingKeepsFailingAndKeepsTheName) {
  tree_.make({"only"});
  platform::Searchrec F;
  platform::FINDFIRST(platform::OPEN_ROOT(tree_.path()), F);
  ASSERT_EQ(platform::DOSERROR, 0);
  for (int call = 0; call < 3; ++call) {
    platform::FINDNEXT(F);
    EXPECT_EQ(platform::DOSERROR, 18);
    EXPECT_EQ(F.NAME, "only");
  }
}

// A listing that could not be begun names "*.*"; such an entry may exist
// here, but the record must never reach it.
TEST_F(FilesTest, FailedListingNamesNothingAndTouchesNothing) {
  tree_.make({"*.*/", "*.*/thumbs.db"});
  std::filesystem::current_path(tree_.path());
  platform::Searchrec F;
  platform::FINDFIRST(platform::Dir(), F);
  EXPECT_EQ(platform::DOSERROR, 3);
  EXPECT_EQ(F.NAME, "*.*");
  EXPECT_FALSE(platform::PROBE(F).valid());
  EXPECT_EQ(platform::IORESULT(), 3);
  platform::File FF;
  platform::ASSIGN(FF, F);
  platform::ERASE(FF);
  EXPECT_EQ(platform::IORESULT(), 2);
  platform::FINDNEXT(F);
  EXPECT_EQ(platform::DOSERROR, 18);
  EXPECT_EQ(F.NAME, "*.*");
  EXPECT_TRUE(tree_.exists("*.*/thumbs.db"));
}

TEST_F(FilesTest, ListingIsClosedWithItsRecord) {
  tree_.make({"a", "b"});
  const std::size_t before = test_support::open_descriptors();
  {
    platform::Searchrec F;
    platform::FINDFIRST(platform::OPEN_ROOT(tree_.path()), F);
    EXPECT_EQ(test_support::open_descriptors(), before + 1);
  }
  EXPECT_EQ(test_support::open_descriptors(), before);
}

// ---- Probe --------------------------------------------------------------

struct ProbeCase {
  const char* label;
  std::vector<std::string> entries;
  const char* name;
  bool entered;
  std::uint16_t number;
};

const ProbeCase kProbeCases[] = {
    {"directory", {"sub/"}, "sub", true, 0},
    {"directory named THUMBS.DB", {"THUMBS.DB/"}, "THUMBS.DB", true, 0},
    {"file", {"f"}, "f", false, 267},
    {"link to a directory is not entered", {"sub/", "l -> sub"}, "l", false, 267},
    {"link to a file", {"f", "l -> f"}, "l", false, 267},
    {"dangling link", {"l -> nowhere"}, "l", false, 267},
    {"link to itself", {"l -> l"}, "l", false, 267},
    {"fifo is never opened", {"p|"}, "p", false, 267},
    {"socket", {"s="}, "s", false, 267},
};

class ProbeTest : public FilesTest, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, EntersOnlyRealDirectories) {
  for (const std::string& entry : GetParam().entries) tree_.make({entry});
  const Probed probed = probe(tree_.path(), GetParam().name);
  EXPECT_EQ(probed.entered, GetParam().entered);
  EXPECT_EQ(probed.number, GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(Entries, ProbeTest, testing::ValuesIn(kProbeCases), case_name<ProbeCase>);

TEST_F(FilesTest, ProbeDoesNothingWhileAnErrorIsPending) {
  tree_.make({"sub/"});
  at_entry(tree_.path(), "sub", [](const platform::Searchrec& F) {
    platform::INOUTRES = 5;
    EXPECT_FALSE(platform::PROBE(F).valid());
    EXPECT_EQ(platform::IORESULT(), 5);
  });
}

TEST_F(FilesTest, EnteredDirectoryListsItsOwnEntries) {
  tree_.make({"sub/", "sub/inner", "outer"});
  at_entry(tree_.path(), "sub", [](const platform::Searchrec& F) {
    EXPECT_EQ(list_all(platform::PROBE(F)).names, std::vector<std::string>{"inner"});
  });
}

// ---- Erase --------------------------------------------------------------

struct EraseCase {
  const char* label;
  std::vector<std::string> entries;
  const char* name;
  std::uint16_t number;
  bool gone;
  const char* kept;  // an entry that must survive, or ""
};

const EraseCase kEraseCases[] = {
    {"file", {"thumbs.db"}, "thumbs.db", 0, true, ""},
    {"hidden-style name", {"Thumbs.Db"}, "Thumbs.Db", 0, true, ""},
    {"link goes, its target stays",
     {"target", "THUMBS.DB -> target"},
     "THUMBS.DB",
     0,
     true,
     "target"},
    {"link to a directory goes alone",
     {"t/", "t/x", "thumbs.db -> t"},
     "thumbs.db",
     0,
     true,
     "t/x"},
    {"directory named THUMBS.DB fails with 2", {"THUMBS.DB/"}, "THUMBS.DB", 2, false, ""},
    {"fifo goes without being opened", {"thumbs.db|"}, "thumbs.db", 0, true, ""},
    {"socket goes", {"thumbs.db="}, "thumbs.db", 0, true, ""},
};

class EraseTest : public FilesTest, public testing::WithParamInterface<EraseCase> {};

TEST_P(EraseTest, RemovesTheEntryItself) {
  for (const std::string& entry : GetParam().entries) tree_.make({entry});
  EXPECT_EQ(erase(tree_.path(), GetParam().name), GetParam().number);
  EXPECT_EQ(tree_.exists(GetParam().name), !GetParam().gone);
  if (*GetParam().kept != '\0') {
    EXPECT_TRUE(tree_.exists(GetParam().kept));
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, EraseTest, testing::ValuesIn(kEraseCases), case_name<EraseCase>);

// A file no one may write (no write permission bit at all, read without
// following a link) is refused as a read-only file is: 5, whoever asks.
struct WriteProtectionCase {
  const char* label;
  const char* entry;  // the THUMBS.DB: a file, or a link to "target"
  mode_t mode;        // of the file the entry is, or of the target
  std::uint16_t number;
};

const WriteProtectionCase kWriteProtectionCases[] = {
    {"no write bit at all: refused", "thumbs.db", 0444, 5},
    {"no bit at all: refused", "thumbs.db", 0000, 5},
    {"the owner may write", "thumbs.db", 0644, 0},
    {"only others may write", "thumbs.db", 0446, 0},
    {"a link to a protected file goes", "thumbs.db -> target", 0444, 0},
};

class WriteProtectionTest : public FilesTest,
                            public testing::WithParamInterface<WriteProtectionCase> {};

TEST_P(WriteProtectionTest, DecidesTheErase) {
  const WriteProtectionCase& c = GetParam();
  tree_.make({"target", c.entry});
  const bool link = std::string(c.entry).find(" -> ") != std::string::npos;
  chmod(tree_.at(link ? "target" : "thumbs.db").c_str(), c.mode);
  EXPECT_EQ(erase(tree_.path(), "thumbs.db"), c.number);
  EXPECT_EQ(tree_.exists("thumbs.db"), c.number != 0);
  EXPECT_TRUE(tree_.exists("target"));
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteProtectionTest, testing::ValuesIn(kWriteProtectionCases),
                         case_name<WriteProtectionCase>);

TEST_F(FilesTest, EraseDoesNothingWhileAnErrorIsPending) {
  tree_.make({"thumbs.db"});
  at_entry(tree_.path(), "thumbs.db", [](const platform::Searchrec& F) {
    platform::File FF;
    platform::ASSIGN(FF, F);
    platform::INOUTRES = 150;
    platform::ERASE(FF);
  });
  EXPECT_EQ(platform::IORESULT(), 150);
  EXPECT_TRUE(tree_.exists("thumbs.db"));
}

TEST_F(FilesTest, EraseOfAFileGoneSinceTheListingFailsWith2) {
  tree_.make({"thumbs.db"});
  at_entry(tree_.path(), "thumbs.db", [&](const platform::Searchrec& F) {
    std::filesystem::remove(tree_.at("thumbs.db"));
    platform::File FF;
    platform::ASSIGN(FF, F);
    platform::ERASE(FF);
  });
  EXPECT_EQ(platform::IORESULT(), 2);
}

// ---- Walks --------------------------------------------------------------

TEST_F(FilesTest, LinkLoopsAreNotFollowed) {
  tree_.make({"a/", "a/up -> ..", "a/self -> .", "a/thumbs.db"});
  Walked walked;
  walk(platform::OPEN_ROOT(tree_.path()), walked);
  EXPECT_EQ(walked.directories, 1);
  EXPECT_EQ(walked.entries, 4);
  EXPECT_EQ(walked.erased, 1);
}

TEST_F(FilesTest, LinkOutOfTheTreeLeadsToNoDeletion) {
  TempDir outside;
  outside.make({"thumbs.db", "sub/", "sub/THUMBS.DB"});
  tree_.make({"out -> " + outside.path(), "in/", "in/sub -> " + outside.at("sub")});
  Walked walked;
  walk(platform::OPEN_ROOT(tree_.path()), walked);
  EXPECT_EQ(walked.directories, 1);
  EXPECT_TRUE(outside.exists("thumbs.db"));
  EXPECT_TRUE(outside.exists("sub/THUMBS.DB"));
}

TEST_F(FilesTest, ThreeThousandLevelsWalkCompletelyAndCloseEveryListing) {
  constexpr int kLevels = 3000;
  ASSERT_TRUE(test_support::allow_descriptors(kLevels + 100));
  test_support::make_deep_chain(tree_.path(), kLevels, "thumbs.db");
  const std::size_t before = test_support::open_descriptors();
  Walked walked;
  walk(platform::OPEN_ROOT(tree_.path()), walked);
  EXPECT_EQ(walked.directories, kLevels);
  EXPECT_EQ(walked.entries, kLevels + 1);
  EXPECT_EQ(walked.erased, 1);
  EXPECT_EQ(test_support::open_descriptors(), before);
}

TEST_F(FilesTest, RootsAndDirectoryChangesPastPathMax) {
  constexpr int kLevels = 2500;
  test_support::make_deep_chain(tree_.path(), kLevels, "leaf");
  std::string deep = tree_.path();
  for (int level = 0; level < kLevels; ++level) deep += "/d";
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  EXPECT_EQ(list_all(platform::OPEN_ROOT(deep)).names, std::vector<std::string>{"leaf"});
  platform::CHDIR(deep);
  EXPECT_EQ(platform::IORESULT(), 0);
  EXPECT_EQ(platform::GETDIR(), deep);
}

// ---- Descriptors kept within the limit ----------------------------------

bool limit_descriptors(rlim_t limit) {
  const rlimit lowered{limit, limit};
  return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

// A sanitized build's undefined-behaviour checker tries memory through a
// pipe of its own the first time it meets a class; with no descriptor left
// it would take sound objects for broken ones. It meets the walk's classes
// here, while descriptors are to spare.
void meet_the_walks_classes() {
  TempDir scratch;
  scratch.make({"d/", "d/thumbs.db"});
  Walked walked;
  walk(platform::OPEN_ROOT(scratch.path()), walked);
  // Once its I/O threads have ended, what the checker met last is the walk's.
  test_support::io_threads_gone();
}

// Lets this process open only `free` descriptors beside those it holds: the
// limit bounds the numbers of descriptors, and a new one takes the lowest
// number free.
bool allow_free_descriptors(rlim_t free) {
  meet_the_walks_classes();
  rlim_t found = 0;
  int fd = 0;
  for (; found < free; ++fd) found += fcntl(fd, F_GETFD) == -1 && errno == EBADF;
  return limit_descriptors(static_cast<rlim_t>(fd));
}

// Runs body in a child whose descriptor limit is `limit`, so the walk's
// levels must be closed and opened again.
std::string with_descriptor_limit(rlim_t limit, const std::function<std::string()>& body) {
  return test_support::run_in_child(
      [&] { return limit_descriptors(limit) ? body() : std::string("setrlimit failed"); }, false);
}

std::string with_free_descriptors(rlim_t free, const std::function<std::string()>& body) {
  return test_support::run_in_child(
      [&] { return allow_free_descriptors(free) ? body() : std::string("setrlimit failed"); },
      false);
}

std::string describe(const Walked& walked) {
  return "entries=" + std::to_string(walked.entries) +
         " directories=" + std::to_string(walked.directories) +
         " erased=" + std::to_string(walked.erased) +
         " within=" + std::to_string(walked.most_open_levels <= walked.budget);
}

TEST_F(FilesTest, DeepTreeUnderALowDescriptorLimitIsWalkedToTheBottom) {
  constexpr int kLevels = 400;
  test_support::make_deep_chain(tree_.path(), kLevels, "THUMBS.DB");
  const std::string seen = with_descriptor_limit(40, [&] {
    const std::size_t before = test_support::open_descriptors();
    Walked walked;
    walk(platform::OPEN_ROOT(tree_.path()), walked);
    return describe(walked) + " left=" + std::to_string(test_support::open_descriptors() - before);
  });
  EXPECT_EQ(seen, "entries=401 directories=400 erased=1 within=1 left=0");
}

// Without openat2 the probe holds the entry's name open while it enters it:
// one descriptor more.
rlim_t descriptors_a_walk_needs() {
  return test_support::has_openat2() ? 2 : 3;
}

// The level being listed and the one being entered are all a walk needs;
// every other level, the root's included, is closed meanwhile. Descriptors
// the process holds already count against the limit.
TEST_F(FilesTest, TwoFreeDescriptorsAreEnoughForAnyDepth) {
  constexpr int kLevels = 60;
  const rlim_t free = descriptors_a_walk_needs();
  tree_.make({"first/", "first/thumbs.db", "deep/"});
  test_support::make_deep_chain(tree_.at("deep"), kLevels, "THUMBS.DB");
  const std::string seen = with_free_descriptors(free, [&] {
    Walked walked;
    walk(platform::OPEN_ROOT(tree_.path()), walked);
    return describe(walked) + " most=" + std::to_string(walked.most_open_levels);
  });
  EXPECT_EQ(seen, "entries=" + std::to_string(kLevels + 4) +
                      " directories=" + std::to_string(kLevels + 2) + " erased=2 within=1 most=2");
}

// Where not even a second descriptor is free, nothing can be entered: the
// probe stops the program with 4 rather than take the directory for a file.
TEST_F(FilesTest, NoDescriptorForTheProbeStopsWith4) {
  tree_.make({"sub/", "sub/thumbs.db"});
  EXPECT_EXIT(
      {
        // The stop's report is not this test's business.
        dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
        if (allow_free_descriptors(1)) {
          Walked walked;
          walk(platform::OPEN_ROOT(tree_.path()), walked);
        }
        _exit(0);
      },
      testing::ExitedWithCode(4), "");
  EXPECT_TRUE(tree_.exists("sub/thumbs.db"));
}

// The wide directory is closed while the chains below it are walked; its
// listing goes on where it stopped, in the middle of a batch of entries.
TEST_F(FilesTest, ClosedListingResumesWhereItStopped) {
  constexpr int kFiles = 3000;
  constexpr int kChains = 4;
  constexpr int kChainLevels = 40;
  tree_.make({"wide/"});
  for (int i = 0; i < kFiles; ++i)
    tree_.make({"wide/" + std::string(100, 'f') + std::to_string(i)});
  for (int chain = 0; chain < kChains; ++chain) {
    const std::string top = "wide/chain" + std::to_string(chain);
    tree_.make({top + "/", top + "/thumbs.db"});
    test_support::make_deep_chain(tree_.at(top), kChainLevels, "Thumbs.db");
  }
  const std::string seen = with_descriptor_limit(30, [&] {
    Walked walked;
    walk(platform::OPEN_ROOT(tree_.path()), walked);
    return describe(walked);
  });
  const int directories = 1 + kChains * (1 + kChainLevels);
  const int entries = directories + kFiles + 2 * kChains;
  EXPECT_EQ(seen, "entries=" + std::to_string(entries) +
                      " directories=" + std::to_string(directories) +
                      " erased=" + std::to_string(2 * kChains) + " within=1");
}

// A closed level is opened again by its name only when the name still leads
// to the same directory: never through a link, never into a stand-in.
struct ReplacedLevelCase {
  const char* label;
  // Made as "spare" beforehand, it becomes "a" once the original is moved
  // away (renames need no descriptor); empty for none.
  std::vector<std::string> replacement;
  const char* expected;
};

// a's listing ended with its first batch, so going on with it reads
// nothing, from a or from its stand-in. The erase of a's entry b must not
// reach the stand-in's b.
const ReplacedLevelCase kReplacedLevels[] = {
    {"nothing: opened again, b is a directory", {}, "next=end erase=2"},
    {"another directory", {"spare/", "spare/b"}, "next=end erase=3"},
    {"a link to the original", {"spare -> moved"}, "next=end erase=3"},
    {"a link to elsewhere", {"spare -> /"}, "next=end erase=3"},
    {"a file", {"spare"}, "next=end erase=3"},
};

class ReplacedLevelTest : public FilesTest,
                          public testing::WithParamInterface<ReplacedLevelCase> {};

std::string listing_status() {
  if (platform::DOSERROR == 0) return "entry";
  return platform::DOSERROR == 18 ? "end" : "failed";
}

// a holds only b; with room for two levels, while c is entered (b's
// listing and c still open) the root and a are closed, then a is moved away
// and replaced. Going on with a's listing and erasing in it must reach a
// itself or nothing.
TEST_P(ReplacedLevelTest, IsOpenedAgainOnlyWhenItIsTheSameDirectory) {
  tree_.make({"a/", "a/b/", "a/b/c/", "a/b/c/thumbs.db"});
  const std::vector<std::string>& replacement = GetParam().replacement;
  tree_.make(replacement);
  const std::string seen = with_free_descriptors(descriptors_a_walk_needs(), [&] {
    std::string text;
    at_entry(tree_.path(), "a", [&](const platform::Searchrec& a_entry) {
      platform::Searchrec in_a;
      platform::FINDFIRST(platform::PROBE(a_entry), in_a);
      at_entry(platform::PROBE(in_a), "c", [&](const platform::Searchrec& c_entry) {
        const platform::Dir c = platform::PROBE(c_entry);
        const platform::Levels& levels = *platform::levels_of(c_entry);
        if (levels.budget() != 2 || levels.open_count() != 2) {
          text = "not at the limit ";
        }
        if (!replacement.empty()) {
          std::filesystem::rename(tree_.at("a"), tree_.at("moved"));
          std::filesystem::rename(tree_.at("spare"), tree_.at("a"));
        }
        platform::FINDNEXT(in_a);
        text += "next=" + listing_status();
        platform::File FF;
        platform::ASSIGN(FF, in_a);
        platform::ERASE(FF);
        text += " erase=" + std::to_string(platform::IORESULT());
      });
    });
    return text;
  });
  EXPECT_EQ(seen, GetParam().expected);
  const std::string original = replacement.empty() ? "a" : "moved";
  EXPECT_TRUE(tree_.exists(original + "/b/c/thumbs.db"));
  if (replacement.size() > 1) {
    EXPECT_TRUE(tree_.exists("a/b"));
  }
}

INSTANTIATE_TEST_SUITE_P(Replacements, ReplacedLevelTest, testing::ValuesIn(kReplacedLevels),
                         case_name<ReplacedLevelCase>);

// ---- Roots --------------------------------------------------------------

TEST_F(FilesTest, RelativeRootIsResolvedAgainstTheCurrentDirectory) {
  tree_.make({"sub/", "sub/x"});
  std::filesystem::current_path(tree_.path());
  EXPECT_EQ(platform::FULL_ROOT("sub"), platform::GETDIR() + "/sub");
  EXPECT_EQ(platform::FULL_ROOT("/abs/path"), "/abs/path");
  EXPECT_EQ(list_all(platform::OPEN_ROOT("sub")).names, std::vector<std::string>{"x"});
}

TEST_F(FilesTest, LinksInTheRootPathAreFollowed) {
  tree_.make({"real/", "real/x", "link -> real"});
  EXPECT_EQ(list_all(platform::OPEN_ROOT(tree_.at("link"))).names, std::vector<std::string>{"x"});
}

struct RefusedRootCase {
  const char* label;
  std::string path;
  std::uint16_t number;
};

// 3 where the path names no directory, 5 where it may not be entered.
const RefusedRootCase kRefusedRoots[] = {
    {"empty path", "", 3},
    {"missing directory", "/nonexistent-zarvelin-root", 3},
    {"a file (this test program)", "/proc/self/exe", 3},
    {"below a file", "/proc/self/exe/sub", 3},
    {"proc", "/proc", 5},
    {"sysfs", "/sys", 5},
};

class RefusedRootTest : public FilesTest, public testing::WithParamInterface<RefusedRootCase> {};

TEST_P(RefusedRootTest, IsNotEnteredSaysWhyAndRaisesNothing) {
  const platform::Dir named = platform::OPEN_ROOT(GetParam().path);
  EXPECT_FALSE(named.valid());
  EXPECT_EQ(named.error(), GetParam().number);
  EXPECT_FALSE(platform::OPEN_DRIVE_ROOT(GetParam().path).valid());
  EXPECT_EQ(platform::INOUTRES, 0);
}

INSTANTIATE_TEST_SUITE_P(Roots, RefusedRootTest, testing::ValuesIn(kRefusedRoots),
                         case_name<RefusedRootCase>);

TEST_F(FilesTest, DriveRootsAreSortedFileSystemsThatHoldFiles) {
  const std::vector<std::string> roots = platform::DRIVE_ROOTS();
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  EXPECT_EQ(std::adjacent_find(roots.begin(), roots.end()), roots.end());
  EXPECT_NE(std::find(roots.begin(), roots.end(), "/"), roots.end());
  for (const char* pseudo : {"/proc", "/sys", "/dev/pts"}) {
    EXPECT_EQ(std::find(roots.begin(), roots.end(), pseudo), roots.end()) << pseudo;
  }
}

TEST_F(FilesTest, ProcIsNeverEnteredFromTheSystemRoot) {
  EXPECT_EQ(describe(probe("/", "proc")), "entered=0 number=5");
  EXPECT_EQ(describe(probe(platform::OPEN_DRIVE_ROOT("/"), "proc")), "entered=0 number=5");
}

// ---- Directory changes --------------------------------------------------

struct ChdirCase {
  const char* label;
  const char* relative;
  std::uint16_t number;
};

const ChdirCase kChdirCases[] = {
    {"directory", "sub", 0},
    {"missing directory gives 3", "missing", 3},
    {"a file gives 267", "file", 267},
    {"a path through a file gives 3", "file/sub", 3},
};

class ChdirTest : public FilesTest, public testing::WithParamInterface<ChdirCase> {};

TEST_P(ChdirTest, StoresTheNumber) {
  tree_.make({"sub/", "file"});
  const std::string target = tree_.at(GetParam().relative);
  platform::CHDIR(target);
  EXPECT_EQ(platform::IORESULT(), GetParam().number);
  EXPECT_EQ(platform::GETDIR() == target, GetParam().number == 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, ChdirTest, testing::ValuesIn(kChdirCases), case_name<ChdirCase>);

TEST_F(FilesTest, ChdirDoesNothingForAnEmptyPathOrAPendingError) {
  tree_.make({"sub/"});
  const std::string before = platform::GETDIR();
  platform::CHDIR("");
  EXPECT_EQ(platform::IORESULT(), 0);
  platform::INOUTRES = 5;
  platform::CHDIR(tree_.at("sub"));
  EXPECT_EQ(platform::IORESULT(), 5);
  EXPECT_EQ(platform::GETDIR(), before);
}

// ---- The start directory ------------------------------------------------

// GETDIR, something done to the directory meanwhile, then CHDIR to the path
// GETDIR gave, as the sweep does around its walk; in a child started in
// "start". The return goes by the path: to whatever directory is there.
struct StartDirectoryCase {
  const char* label;
  mode_t mode;
  bool as_nobody;
  const char* meanwhile;  // "", "remove", "rename" or "re-create"
  const char* expected;
};

const StartDirectoryCase kStartDirectoryCases[] = {
    {"left alone", 0755, false, "", "number=0 same=1"},
    {"one its user may not search", 0700, true, "", "number=0 same=1"},
    {"removed: not found", 0755, false, "remove", "number=3"},
    {"renamed away, nothing at its path: not found", 0755, false, "rename", "number=3"},
    {"removed and made again: the new one", 0755, false, "re-create", "number=0 same=0 there=1"},
};

class StartDirectoryTest : public FilesTest,
                           public testing::WithParamInterface<StartDirectoryCase> {};

std::pair<dev_t, ino_t> current_identity() {
  struct stat info {};
  fstatat(AT_FDCWD, "", &info, AT_EMPTY_PATH);
  return {info.st_dev, info.st_ino};
}

std::pair<dev_t, ino_t> identity_of(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return {info.st_dev, info.st_ino};
}

TEST_P(StartDirectoryTest, IsReturnedToByItsPath) {
  const StartDirectoryCase& c = GetParam();
  tree_.make({"start/"});
  chmod(tree_.at("start").c_str(), c.mode);
  std::filesystem::current_path(tree_.at("start"));
  const std::string meanwhile = c.meanwhile;
  const std::string seen = test_support::run_in_child(
      [&] {
        const auto before = current_identity();
        const std::string OP = platform::GETDIR();
        if (meanwhile == "remove" || meanwhile == "re-create") rmdir(tree_.at("start").c_str());
        if (meanwhile == "re-create") mkdir(tree_.at("start").c_str(), 0755);
        if (meanwhile == "rename") std::filesystem::rename(tree_.at("start"), tree_.at("moved"));
        platform::CHDIR(OP);
        const std::uint16_t number = platform::IORESULT();
        std::string text = "number=" + std::to_string(number);
        if (number == 0) text += " same=" + std::to_string(current_identity() == before);
        if (meanwhile == "re-create" && number == 0) {
          text += " there=" + std::to_string(current_identity() == identity_of(OP));
        }
        return text;
      },
      c.as_nobody);
  EXPECT_EQ(seen, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, StartDirectoryTest, testing::ValuesIn(kStartDirectoryCases),
                         case_name<StartDirectoryCase>);

// ---- Permissions (as an unprivileged user in a child) -------------------

TEST_F(FilesTest, SearchOnlyDirectoryIsEnteredButItsListingFailsWith5) {
  tree_.make({"so/", "so/*.*"});
  chmod(tree_.at("so").c_str(), 0111);
  const std::string seen = test_support::run_in_child(
      [&] {
        std::string text;
        at_entry(tree_.path(), "so", [&](const platform::Searchrec& entry) {
          platform::Dir so = platform::PROBE(entry);
          text = "entered=" + std::to_string(so.valid()) + " error=" + std::to_string(so.error());
          platform::Searchrec F;
          platform::FINDFIRST(std::move(so), F);
          text += " first=" + std::to_string(platform::DOSERROR) + " name=" + F.NAME;
          text += " probe=" + std::to_string(platform::PROBE(F).valid());
          text += "/" + std::to_string(platform::IORESULT());
          platform::File FF;
          platform::ASSIGN(FF, F);
          platform::ERASE(FF);
          text += " erase=" + std::to_string(platform::IORESULT());
        });
        text += " root=" + std::to_string(platform::OPEN_ROOT(tree_.at("so")).error());
        return text;
      },
      true);
  EXPECT_EQ(seen, "entered=1 error=5 first=5 name=*.* probe=0/3 erase=2 root=5");
  EXPECT_TRUE(tree_.exists("so/*.*"));
}

struct PermissionCase {
  const char* label;
  mode_t mode;
  // What is tried: "probe" p from its parent, "root" p as a root, "erase"
  // the THUMBS.DB inside p.
  const char* trial;
  const char* expected;
};

// p belongs to the unprivileged user who tries it. A directory is entered
// exactly when it may be searched, as a directory change needs; reading it
// is not enough.
const PermissionCase kPermissionCases[] = {
    {"no rights at all: refused with 5", 0000, "probe", "entered=0 number=5"},
    {"read and write without search: not entered", 0600, "probe", "entered=0 number=5"},
    {"read alone: not entered", 0400, "probe", "entered=0 number=5"},
    {"everyone may read and write, none search: not entered", 0666, "probe", "entered=0 number=5"},
    {"read without search is no root either", 0444, "root", "root=0"},
    {"search alone is entered", 0100, "probe", "entered=1 number=0"},
    {"read-only directory keeps its THUMBS.DB", 0555, "erase", "erase=5"},
};

class PermissionTest : public FilesTest, public testing::WithParamInterface<PermissionCase> {};

std::string try_directory_p(const TempDir& tree, const std::string& trial) {
  if (trial == "probe") return describe(probe(tree.path(), "p"));
  if (trial == "root") return "root=" + std::to_string(platform::OPEN_ROOT(tree.at("p")).valid());
  return "erase=" + std::to_string(erase(tree.at("p"), "thumbs.db"));
}

constexpr uid_t kNobody = 65534;

TEST_P(PermissionTest, ReportsTheRefusal) {
  tree_.make({"p/", "p/sub/", "p/thumbs.db"});
  // Without root the test's own user owns it already.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(tree_.at("p").c_str(), kNobody, kNobody), 0);
  }
  chmod(tree_.at("p").c_str(), GetParam().mode);
  const std::string seen =
      test_support::run_in_child([&] { return try_directory_p(tree_, GetParam().trial); }, true);
  EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, PermissionTest, testing::ValuesIn(kPermissionCases),
                         case_name<PermissionCase>);

// An access control list: the owner's rights, user 65534's, the mask, the
// group's and other users' none.
bool grant_nobody(const std::string& path, std::uint16_t rights) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t rights;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoId = 0xFFFFFFFF;
  struct {
    std::uint32_t version = 2;
    Entry entries[5];
  } acl{2,
        {{0x01, 7, kNoId},
         {0x02, rights, kNobody},
         {0x04, 0, kNoId},
         {0x10, rights, kNoId},
         {0x20, 0, kNoId}}};
  return setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

struct AclCase {
  const char* label;
  std::uint16_t rights;  // 4 read, 1 search
  const char* expected;
};

const AclCase kAclCases[] = {
    {"read alone: not entered", 4, "entered=0 number=5"},
    {"search alone: entered", 1, "entered=1 number=0"},
};

class AclTest : public FilesTest, public testing::WithParamInterface<AclCase> {};

TEST_P(AclTest, DecidesLikeADirectoryChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try the list as another user";
  tree_.make({"p/", "p/thumbs.db"});
  chmod(tree_.at("p").c_str(), 0700);
  if (!grant_nobody(tree_.at("p"), GetParam().rights)) {
    GTEST_SKIP() << "this file system keeps no access control lists";
  }
  const std::string seen =
      test_support::run_in_child([&] { return describe(probe(tree_.path(), "p")); }, true);
  EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, AclTest, testing::ValuesIn(kAclCases), case_name<AclCase>);

// ---- Mounted file systems (in a private mount namespace) ----------------

// Runs body in a child with a mount namespace of its own.
std::string in_mount_namespace(const std::function<std::string()>& body) {
  return test_support::run_in_child(
      [&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return std::string("no mount namespace");
        }
        return body();
      },
      false);
}

TEST(Fallback, OpenAt2IsRefusedWhereTheTestsAskForIt) {
  if (std::getenv("ZARVELIN_WITHOUT_OPENAT2") == nullptr) GTEST_SKIP() << "openat2 is not refused";
  EXPECT_FALSE(test_support::has_openat2());
}

// Names probed from a named root and from the same directory as a root of
// the sweep of every file system: a tmpfs, proc, a bind mount of "source",
// and "source" itself.
const char* const kMountNames[] = {"tmpfs", "proc", "bound", "source"};

void mount_the_test_file_systems(const TempDir& tree) {
  mount("tmpfs", tree.at("tmpfs").c_str(), "tmpfs", 0, "size=64k");
  mount("proc", tree.at("proc").c_str(), "proc", 0, nullptr);
  mount(tree.at("source").c_str(), tree.at("bound").c_str(), nullptr, MS_BIND, nullptr);
}

class MountTimeTest : public FilesTest, public testing::WithParamInterface<bool> {};

// Mounted before the roots are opened, or once the walk holds its roots
// (and has read the mount table): the boundary holds either way.
TEST_P(MountTimeTest, MountsAreCrossedOnlyBelowANamedRootAndPseudoOnesNever) {
  const bool during_the_walk = GetParam();
  if (during_the_walk && !test_support::has_openat2()) {
    GTEST_SKIP() << "without openat2 the mount table read at the root tells mount points";
  }
  tree_.make({"tmpfs/", "proc/", "bound/", "source/"});
  const std::string seen = in_mount_namespace([&] {
    if (!during_the_walk) mount_the_test_file_systems(tree_);
    std::vector<platform::Dir> named;
    std::vector<platform::Dir> swept;
    for (std::size_t i = 0; i < std::size(kMountNames); ++i) {
      named.push_back(platform::OPEN_ROOT(tree_.path()));
      swept.push_back(platform::OPEN_DRIVE_ROOT(tree_.path()));
    }
    if (during_the_walk) mount_the_test_file_systems(tree_);
    std::string text;
    for (std::size_t i = 0; i < std::size(kMountNames); ++i) {
      const char* name = kMountNames[i];
      text += std::string(name) + ":" + std::to_string(probe(std::move(named[i]), name).entered) +
              std::to_string(probe(std::move(swept[i]), name).entered) + " ";
    }
    const std::vector<std::string> roots = platform::DRIVE_ROOTS();
    for (const char* name : {"tmpfs", "proc"}) {
      text += std::to_string(std::count(roots.begin(), roots.end(), tree_.at(name)));
    }
    return text;
  });
  if (seen == "no mount namespace") GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(seen, "tmpfs:10 proc:00 bound:10 source:11 10");
}

INSTANTIATE_TEST_SUITE_P(Times, MountTimeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& time) {
                           return time.param ? "DuringTheWalk" : "BeforeIt";
                         });

// A directory bind-mounted below itself: the walk reaches it again at the
// mount point, and does not enter it there.
struct LoopCase {
  const char* label;
  const char* source;  // relative to the tree; "" the tree itself
  const char* mount_point;
  const char* expected;
};

const LoopCase kLoopCases[] = {
    {"the tree into itself", "", "a/loop", "entries=6 directories=3 erased=2 within=1"},
    {"a directory into its own subdirectory", "a", "a/b/loop",
     "entries=6 directories=3 erased=2 within=1"},
};

class LoopTest : public FilesTest, public testing::WithParamInterface<LoopCase> {};

TEST_P(LoopTest, IsNotWalkedTwice) {
  tree_.make({"thumbs.db", "a/", "a/THUMBS.DB", "a/b/", "a/loop/", "a/b/loop/"});
  const std::string seen = in_mount_namespace([&] {
    const std::string source = *GetParam().source ? tree_.at(GetParam().source) : tree_.path();
    if (mount(source.c_str(), tree_.at(GetParam().mount_point).c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
      return std::string("no bind mount");
    }
    Walked walked;
    walk(platform::OPEN_ROOT(tree_.path()), walked);
    return describe(walked);
  });
  if (seen == "no mount namespace" || seen == "no bind mount") {
    GTEST_SKIP() << seen;
  }
  EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Mounts, LoopTest, testing::ValuesIn(kLoopCases), case_name<LoopCase>);

}  // namespace
