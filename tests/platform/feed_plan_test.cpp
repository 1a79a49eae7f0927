// The order, window and bounds of what a walk's I/O threads open, without
// threads or disks: what they are given next as the walk moves.
#include "platform/feed_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::FeedNode;
using platform::FeedNodes;
using platform::FeedPlan;
using platform::OpenedAhead;

constexpr FeedPlan::Limits kRoomy{.window = 100, .bytes = 1 << 20, .climb = 100};

// Entries of parent's listing named by their record numbers: "d3" is
// record 3.
FeedNodes entries(FeedNode& parent, const std::vector<std::uint32_t>& records) {
  FeedNodes found;
  for (const std::uint32_t record : records) {
    found.push_back(std::make_shared<FeedNode>(&parent, "d" + std::to_string(record), record));
  }
  return found;
}

// A thread opens node, then lists it: bytes of records, among them the
// entries named by records that may be directories.
void open_and_list(FeedPlan& plan, FeedNode& node, const std::vector<std::uint32_t>& records,
                   std::size_t bytes = 0) {
  plan.opened(node, OpenedAhead{});
  platform::ListedAhead listed;
  listed.records.resize(bytes);
  plan.listed(node, std::move(listed), entries(node, records));
}

// The path of a node below the root: "d1/d3".
std::string path(const FeedNode& node) {
  if (node.parent == nullptr) return ".";
  const std::string above = path(*node.parent);
  return above == "." ? node.name : above + "/" + node.name;
}

// What the threads are given next, each opened at once with no entries.
std::vector<std::string> drain(FeedPlan& plan) {
  std::vector<std::string> given;
  while (std::shared_ptr<FeedNode> node = plan.next()) {
    given.push_back(path(*node));
    open_and_list(plan, *node, {});
  }
  return given;
}

class FeedPlanTest : public testing::Test {
 protected:
  FeedNode root_{nullptr, "", 0};
};

// Everything below a directory comes before its later siblings, however
// late it becomes known: opened with entries, a directory's own are next.
TEST_F(FeedPlanTest, GivesDirectoriesInTheWalksOrder) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2, 5, 9}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  const std::shared_ptr<FeedNode> d5 = plan.next();
  ASSERT_EQ(path(*d2), "d2");
  ASSERT_EQ(path(*d5), "d5");
  open_and_list(plan, *d5, {3, 4});
  open_and_list(plan, *d2, {7});
  EXPECT_EQ(drain(plan), (std::vector<std::string>{"d2/d7", "d5/d3", "d5/d4", "d9"}));
}

// Opened before its entries are known, a directory is passed for later
// ones; what its listing brings comes first again.
TEST_F(FeedPlanTest, ADirectoryPassedWhileOpeningLeadsAgainToWhatItHolds) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2, 9}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  const std::shared_ptr<FeedNode> d9 = plan.next();
  ASSERT_EQ(path(*d9), "d9");
  open_and_list(plan, *d9, {1});
  open_and_list(plan, *d2, {4, 6});
  EXPECT_EQ(drain(plan), (std::vector<std::string>{"d2/d4", "d2/d6", "d9/d1"}));
}

// Where directories open in microseconds, the walk opens its very next one
// itself and the threads the ones after it; where each is a wait, the
// threads open everything.
TEST_F(FeedPlanTest, TheWalksVeryNextDirectoryIsLeftToItWhereOpeningIsQuick) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2, 3, 4}));
  plan.spare_next(true);
  EXPECT_EQ(path(*plan.next()), "d3");
  const std::shared_ptr<FeedNode> d2 = plan.take(root_, 2);
  EXPECT_EQ(d2->state, FeedNode::State::waiting) << "d2 is the walk's to open";
  plan.spare_next(false);
  EXPECT_EQ(drain(plan), std::vector<std::string>{"d4"});
}

TEST_F(FeedPlanTest, TheWindowBoundsWhatIsAheadAndTheWalkMakesRoom) {
  FeedPlan plan({.window = 2, .bytes = 1 << 20, .climb = 100}, root_);
  plan.found(root_, entries(root_, {2, 3, 4}));
  const std::shared_ptr<FeedNode> first = plan.next();
  ASSERT_TRUE(plan.next());
  EXPECT_FALSE(plan.next()) << "a third directory opened with a window of two";
  open_and_list(plan, *first, {});
  EXPECT_FALSE(plan.next()) << "an opened directory the walk has not taken still counts";
  EXPECT_EQ(plan.take(root_, 2), first);
  ASSERT_TRUE(plan.next());
  EXPECT_EQ(path(*plan.take(root_, 3)), "d3");
  EXPECT_EQ(plan.ahead(), 1U);
}

TEST_F(FeedPlanTest, ListingsReadAheadAreBoundedInBytes) {
  FeedPlan plan({.window = 100, .bytes = 1000, .climb = 100}, root_);
  plan.found(root_, entries(root_, {2, 3, 4}));
  const std::shared_ptr<FeedNode> big = plan.next();
  open_and_list(plan, *big, {}, 1000);
  EXPECT_FALSE(plan.next());
  plan.take(root_, 2);
  EXPECT_TRUE(plan.next()) << "taken by the walk, the listing is no longer ahead";
}

// The walk probes every entry that may be a directory in order: one it
// passes was not one after all, or the walk ended its listing.
TEST_F(FeedPlanTest, TakingAnEntryPassesEarlierOnesAndDropsWhatIsBelowThem) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2, 3, 4}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  open_and_list(plan, *d2, {5});
  const std::shared_ptr<FeedNode> below = plan.next();
  ASSERT_EQ(path(*below), "d2/d5");
  const std::shared_ptr<FeedNode> d4 = plan.take(root_, 4);
  ASSERT_TRUE(d4);
  EXPECT_EQ(d4->state, FeedNode::State::waiting) << "d4 is left to the walk to open";
  EXPECT_TRUE(d2->dropped);
  EXPECT_TRUE(below->dropped);
  EXPECT_EQ(plan.ahead(), 0U);
  // What a thread finds for a dropped directory is thrown away.
  open_and_list(plan, *below, {6});
  EXPECT_TRUE(below->children.empty());
  EXPECT_FALSE(plan.take(root_, 9));
}

// Opened, a directory may be entered while its listing is still read: the
// walk shows that it entered it meanwhile, and waits only to list it.
TEST_F(FeedPlanTest, ADirectoryIsOpenOnceOpenedAndReadyOnceListed) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  plan.opened(*d2, OpenedAhead{});
  EXPECT_EQ(d2->state, FeedNode::State::listing);
  EXPECT_TRUE(d2->is_open());
  EXPECT_EQ(plan.take(root_, 2), d2);
  plan.entered(*d2);
  EXPECT_FALSE(plan.next()) << "nothing of d2 is known before its listing";
  platform::ListedAhead listed;
  listed.records.resize(10);
  plan.listed(*d2, std::move(listed), entries(*d2, {4}));
  EXPECT_EQ(d2->state, FeedNode::State::ready);
  EXPECT_EQ(d2->listed.records.size(), 10U);
  EXPECT_EQ(path(*plan.next()), "d2/d4");
}

// A directory that may be searched but not read has nothing to list.
TEST_F(FeedPlanTest, ASearchOnlyDirectoryIsReadyOnceOpened) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  plan.opened(*d2, OpenedAhead{.handle = nullptr, .flags = 0, .search_only = true});
  EXPECT_EQ(d2->state, FeedNode::State::ready);
  EXPECT_TRUE(d2->search_only);
}

TEST_F(FeedPlanTest, ADirectoryTheWalkWaitsForKeepsWhatIsFoundButLeavesTheWindow) {
  FeedPlan plan({.window = 1, .bytes = 1 << 20, .climb = 100}, root_);
  plan.found(root_, entries(root_, {2, 3}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  EXPECT_EQ(plan.take(root_, 2), d2);
  EXPECT_EQ(d2->state, FeedNode::State::opening);
  plan.entered(*d2);
  open_and_list(plan, *d2, {8}, 10);
  EXPECT_EQ(d2->listed.records.size(), 10U);
  EXPECT_EQ(path(*plan.next()), "d2/d8") << "its entries are ahead of the walk, which is in it";
}

TEST_F(FeedPlanTest, LeavingADirectoryDropsWhatIsAheadBelowIt) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2, 3}));
  const std::shared_ptr<FeedNode> d2 = plan.take(root_, 2);
  plan.entered(*d2);
  plan.found(*d2, entries(*d2, {4, 5}));
  const std::shared_ptr<FeedNode> d2d4 = plan.next();
  ASSERT_EQ(path(*d2d4), "d2/d4");
  plan.left(*d2);
  EXPECT_TRUE(d2d4->dropped);
  EXPECT_EQ(plan.ahead(), 0U);
  EXPECT_EQ(drain(plan), std::vector<std::string>{"d3"});
}

// The walk may leave a directory it entered while a thread still lists it:
// what the listing finds then is kept nowhere and leads nowhere.
TEST_F(FeedPlanTest, ADirectoryLeftWhileAThreadListsItKeepsNothingOfTheListing) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2, 3}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  plan.opened(*d2, OpenedAhead{});
  ASSERT_EQ(plan.take(root_, 2), d2);
  plan.entered(*d2);
  plan.left(*d2);
  platform::ListedAhead listed;
  listed.records.resize(10);
  plan.listed(*d2, std::move(listed), entries(*d2, {4}));
  EXPECT_EQ(d2->state, FeedNode::State::ready) << "a walk waiting for it goes on";
  EXPECT_TRUE(d2->listed.records.empty());
  EXPECT_TRUE(d2->children.empty());
  EXPECT_EQ(plan.ahead(), 0U);
  EXPECT_EQ(drain(plan), std::vector<std::string>{"d3"});
}

// Far up the walk's path, entries wait until the walk comes back closer.
TEST_F(FeedPlanTest, LooksNoFurtherUpThanItMayClimb) {
  FeedPlan plan({.window = 100, .bytes = 1 << 20, .climb = 2}, root_);
  plan.found(root_, entries(root_, {2, 9}));
  // The walk owns the directories it is in.
  const std::shared_ptr<FeedNode> d2 = plan.take(root_, 2);
  plan.entered(*d2);
  plan.found(*d2, entries(*d2, {3}));
  const std::shared_ptr<FeedNode> d3 = plan.take(*d2, 3);
  plan.entered(*d3);
  EXPECT_FALSE(plan.next()) << "d9 waits in the root, above the two levels looked at";
  plan.left(*d3);
  EXPECT_EQ(drain(plan), std::vector<std::string>{"d9"});
}

TEST_F(FeedPlanTest, AFailedOpeningIsKeptForTheWalk) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  plan.failed(*d2, 20);
  const std::shared_ptr<FeedNode> taken = plan.take(root_, 2);
  ASSERT_EQ(taken, d2);
  EXPECT_EQ(taken->state, FeedNode::State::failed);
  EXPECT_EQ(taken->error, 20);
}

TEST_F(FeedPlanTest, DroppingEverythingLeavesNothingAhead) {
  FeedPlan plan(kRoomy, root_);
  plan.found(root_, entries(root_, {2, 3}));
  const std::shared_ptr<FeedNode> d2 = plan.next();
  open_and_list(plan, *d2, {4}, 10);
  plan.drop_everything();
  EXPECT_TRUE(d2->dropped);
  EXPECT_EQ(plan.ahead(), 0U);
  EXPECT_FALSE(plan.next());
}

}  // namespace
