// Keys reaching the walk: Esc at an exact key check of a real tree, and what
// every open level does on its way out; extended keys read over two checks;
// keys left when the walk ends. The console runs on a back end in memory
// that delivers keys at chosen key checks; the directories are real.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "case_name.h"
#include "console/backend.h"
#include "console/console.h"
#include "script_backend.h"
#include "sweep/sweep.h"
#include "test_tree.h"

namespace {

using console::Key;
using test_support::TempDir;

constexpr Key ESC{27};

// Names a directory's listing gives, in its order, without "." and "..":
// the order the walk meets them in.
std::vector<std::string> listing_order(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::size_t position(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// Ten spellings of THUMBS.DB in one directory: which of them the walk
// erased tells exactly how far it got there.
std::vector<std::string> spellings(const std::string& dir) {
  std::vector<std::string> names;
  for (int mask = 0; mask < 10; ++mask) {
    std::string name = "thumbs.db";
    for (int bit = 0; bit < 4; ++bit) {
      if ((mask >> bit & 1) != 0) name[static_cast<std::size_t>(bit)] -= 'a' - 'A';
    }
    if (mask >= 8) name[4] -= 'a' - 'A';
    names.push_back(dir + name);
  }
  return names;
}

class KeysInTheWalk : public testing::Test {
 protected:
  KeysInTheWalk()
      : backend_({.window = {80, 25}, .cursor = {1, 1}, .screen = true, .keyboard = true}) {
    console::start_with(backend_);
    sweep::COLF = sweep::COLD = sweep::COLT = sweep::OLDF = 0;
    sweep::ALLEX = false;
  }

  void walk() { sweep::FINDDEL(tree_.path(), platform::OPEN_ROOT(tree_.path())); }

  // How many times the screen shows the line written when Esc is read (at
  // the cursor: the first one follows the scanning line).
  int abort_lines() {
    console::finish();
    std::string screen;
    for (int y = 1; y <= 25; ++y) screen += backend_.terminal().row(y) + "\n";
    int lines = 0;
    for (std::size_t at = screen.find(" ABORTED !..."); at != std::string::npos;
         at = screen.find(" ABORTED !...", at + 1)) {
      ++lines;
    }
    return lines;
  }

  TempDir tree_;
  console::ScriptBackend backend_;
};

// root/ holds a/, an empty late/ and ten spellings of THUMBS.DB; a/ the
// same with b/; b/ only spellings. Esc comes at the first key check inside
// b: that pass is finished (its entry still erased), then a and the root
// each make exactly one more pass - erasing what that pass meets, entering
// nothing - and return.
TEST_F(KeysInTheWalk, EscInANestedWalkLetsEachOpenLevelMakeExactlyOneMorePass) {
  std::vector<std::string> entries = {"a/", "late/", "a/b/", "a/late/"};
  for (const std::string prefix : {"", "a/", "a/b/"}) {
    for (const std::string& name : spellings(prefix)) entries.push_back(name);
  }
  tree_.make(entries);

  struct Level {
    std::string dir;    // relative, "" for the root
    std::string child;  // the directory the walk is in when Esc comes
  };
  const std::vector<Level> open_levels = {{"", "a"}, {"a/", "b"}};
  std::vector<std::string> gone;
  std::vector<std::string> kept;
  int check_of_esc = 0;
  int passes = 0;
  int entered = 0;
  for (const Level& level : open_levels) {
    const std::vector<std::string> order = listing_order(tree_.at(level.dir));
    const std::size_t child = position(order, level.child);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::string entry = level.dir + order[i];
      const bool before = i < child;
      if (order[i] == "late" && before) ++entered;
      // An empty directory entered costs one pass of its own.
      const int inside = (order[i] == "late" && before) ? 1 : 0;
      if (before) {
        check_of_esc += 1 + inside;
        if (order[i] != "late") gone.push_back(entry);
      } else if (i == child + 1) {
        if (order[i] != "late") gone.push_back(entry);  // the one more pass
        if (order[i] == "late") kept.push_back(entry);  // probed, not entered
        ++passes;
      } else if (i > child + 1) {
        kept.push_back(entry);
      }
    }
    ++check_of_esc;  // the pass that enters the child
    ++entered;
  }
  const std::vector<std::string> innermost = listing_order(tree_.at("a/b"));
  ++check_of_esc;  // b's first pass reads the Esc and still erases its entry
  gone.push_back("a/b/" + innermost.front());
  for (std::size_t i = 1; i < innermost.size(); ++i) kept.push_back("a/b/" + innermost[i]);
  backend_.keys_at_check(check_of_esc, {ESC});

  walk();

  EXPECT_TRUE(sweep::ALLEX);
  EXPECT_EQ(sweep::COLF, check_of_esc + passes);
  EXPECT_EQ(sweep::COLD, entered);
  EXPECT_EQ(sweep::COLT, static_cast<std::int32_t>(gone.size()));
  for (const std::string& entry : gone) EXPECT_FALSE(tree_.exists(entry)) << entry;
  for (const std::string& entry : kept) EXPECT_TRUE(tree_.exists(entry)) << entry;
  EXPECT_EQ(abort_lines(), 1);
}

// A second Esc already waiting is read in the one more pass of an open
// level, and writes its line again. Every level holds two directories of
// the same shape, so whichever the listing gives first is entered first
// and the other follows it: the walk goes the same way in any order.
// Check 1 enters a first directory, check 2 one inside it, check 3 (an
// empty directory's one pass) reads the first Esc; check 4, the one more
// pass of the level above, reads the second; check 5, the root's, none.
TEST_F(KeysInTheWalk, ASecondEscAlreadyWaitingWritesTheAbortLineAgain) {
  tree_.make({"a/", "a/x/", "a/y/", "c/", "c/x/", "c/y/"});
  backend_.keys_at_check(3, {ESC, ESC});
  walk();
  EXPECT_TRUE(sweep::ALLEX);
  EXPECT_EQ(sweep::COLF, 5);
  EXPECT_EQ(sweep::COLD, 2);
  EXPECT_EQ(abort_lines(), 2);
}

struct TwoCheckCase {
  const char* label;
  Key key;
  bool aborts;
  std::int32_t passes;
};

void PrintTo(const TwoCheckCase& c, std::ostream* out) {
  *out << c.label;
}

class ExtendedKeysInTheWalk : public KeysInTheWalk,
                              public testing::WithParamInterface<TwoCheckCase> {};

// An extended key gives 0 at one key check and its key code at the next,
// where it is compared with 27: left Alt with the key of scan code 27
// stops the walk one entry late; an arrow does not stop it.
TEST_P(ExtendedKeysInTheWalk, AreReadOverTwoKeyChecks) {
  const TwoCheckCase& c = GetParam();
  tree_.make({"f1", "f2", "f3", "f4", "f5"});
  backend_.keys_at_check(1, {c.key});
  walk();
  EXPECT_EQ(sweep::ALLEX, c.aborts);
  EXPECT_EQ(sweep::COLF, c.passes);
  EXPECT_EQ(backend_.key_checks(), c.passes);
}

INSTANTIATE_TEST_SUITE_P(Keys, ExtendedKeysInTheWalk,
                         testing::Values(TwoCheckCase{"alt_right_bracket", Key{27, true}, true, 2},
                                         TwoCheckCase{"up", Key{72, true}, false, 5},
                                         TwoCheckCase{"plain_esc", ESC, true, 1}),
                         test_support::case_name<TwoCheckCase>);

// One key is read per key check: keys typed faster than the walk checks are
// still queued when it ends, and the next READKEY takes them without
// waiting - the final wait is answered by them.
TEST_F(KeysInTheWalk, KeysStillQueuedWhenTheWalkEndsAnswerTheNextReadKey) {
  tree_.make({"f1", "f2"});
  backend_.keys_at_check(2, {Key{'q'}, Key{'x'}, Key{80, true}});
  walk();
  EXPECT_FALSE(sweep::ALLEX);
  EXPECT_EQ(console::READKEY(), 'x');
  EXPECT_EQ(console::READKEY(), 0);
  EXPECT_EQ(console::READKEY(), 80);
  EXPECT_EQ(backend_.waits(), 0);
}

}  // namespace
