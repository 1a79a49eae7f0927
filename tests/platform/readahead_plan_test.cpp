// The order, window and bounds of reading ahead, without threads or disks:
// what the helpers are given next as the walk moves.
#include "platform/readahead_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::AheadDir;
using platform::AheadFound;
using platform::AheadWork;
using platform::order_against;
using platform::ReadAheadPlan;
using platform::WalkOrder;

constexpr ReadAheadPlan::Limits kRoomy{
    .window = 100, .most_waiting = 100, .children_per_work = 10, .longest_path = 100};

// A directory below the root by the record numbers of its entries.
std::shared_ptr<AheadDir> dir_at(const std::vector<std::uint32_t>& records) {
  auto dir = std::make_shared<AheadDir>(nullptr, std::string(), 0);
  for (const std::uint32_t record : records) {
    dir = std::make_shared<AheadDir>(dir, "d" + std::to_string(record), record);
  }
  return dir;
}

AheadFound children(const std::vector<std::uint32_t>& records) {
  AheadFound found;
  for (const std::uint32_t record : records)
    found.children.push_back({"d" + std::to_string(record), record});
  return found;
}

std::string taken_path(ReadAheadPlan& plan) {
  const std::optional<AheadWork> work = plan.take();
  return work ? work->dir->path() : "(none)";
}

struct OrderCase {
  std::vector<std::uint32_t> dir;
  WalkOrder expected;
};

TEST(ReadAheadOrder, ADirectoryStandsBeforeAtOrAfterTheWalk) {
  const std::vector<std::uint32_t> walk = {4, 7};
  const std::vector<OrderCase> cases = {
      {{}, WalkOrder::reached},         // the root: the walk is below it
      {{4}, WalkOrder::reached},        // the walk's parent
      {{4, 7}, WalkOrder::reached},     // where the walk is
      {{4, 7, 2}, WalkOrder::ahead},    // below where the walk is
      {{4, 9}, WalkOrder::ahead},       // a later sibling
      {{4, 9, 1}, WalkOrder::ahead},    // below a later sibling
      {{5}, WalkOrder::ahead},          // a later uncle
      {{4, 3}, WalkOrder::passed},      // an earlier sibling
      {{4, 3, 99}, WalkOrder::passed},  // below an earlier sibling
      {{2, 100}, WalkOrder::passed},    // below an earlier uncle
  };
  for (const OrderCase& c : cases) {
    EXPECT_EQ(order_against(*dir_at(c.dir), walk), c.expected) << dir_at(c.dir)->path();
  }
}

TEST(ReadAheadOrder, PathsAreNamesBelowTheRoot) {
  EXPECT_EQ(dir_at({})->path(), ".");
  EXPECT_EQ(dir_at({3})->path(), "d3");
  EXPECT_EQ(dir_at({3, 12, 5})->path(), "d3/d12/d5");
  EXPECT_EQ(dir_at({3, 12, 5})->path_length, std::string("d3/d12/d5").size());
}

TEST(ReadAheadPlan, WorkComesInTheWalksOwnOrderDepthFirst) {
  ReadAheadPlan plan(kRoomy);
  std::optional<AheadWork> root = plan.take();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->dir->path(), ".");
  plan.finished(std::move(*root), children({2, 5}));

  std::optional<AheadWork> first = plan.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dir->path(), "d2");
  plan.finished(std::move(*first), children({3}));
  // d2's child before d2's sibling, as the walk goes.
  EXPECT_EQ(taken_path(plan), "d2/d3");
  EXPECT_EQ(taken_path(plan), "d5");
  EXPECT_EQ(taken_path(plan), "(none)");
}

TEST(ReadAheadPlan, WhatTheWalkHasPassedIsNeverRead) {
  ReadAheadPlan plan(kRoomy);
  plan.finished(std::move(*plan.take()), children({2, 5, 8}));
  plan.walk_entered(1, 2);
  plan.walk_entered(1, 5);  // d2 is behind the walk now
  EXPECT_EQ(taken_path(plan), "d5");
  EXPECT_EQ(taken_path(plan), "d8");
  EXPECT_EQ(taken_path(plan), "(none)");
}

TEST(ReadAheadPlan, TheWindowBoundsHowFarAheadTheHelpersGo) {
  ReadAheadPlan::Limits limits = kRoomy;
  limits.window = 2;
  ReadAheadPlan plan(limits);
  plan.finished(std::move(*plan.take()), children({1, 2, 3, 4}));
  plan.walk_entered(1, 0);  // the walk is in the root, before all of them
  std::optional<AheadWork> one = plan.take();
  std::optional<AheadWork> two = plan.take();
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(plan.take()) << "a third directory ahead of the walk";
  EXPECT_TRUE(plan.window_full());

  plan.finished(std::move(*one), {});
  plan.finished(std::move(*two), {});
  EXPECT_FALSE(plan.take()) << "both read, neither reached";
  plan.walk_entered(1, 1);
  EXPECT_EQ(taken_path(plan), "d3") << "the walk reached d1: one place is free";
  EXPECT_FALSE(plan.take());
}

TEST(ReadAheadPlan, AListingOfManySubdirectoriesIsSplitAndResumedAfterThem) {
  ReadAheadPlan::Limits limits = kRoomy;
  limits.children_per_work = 2;
  ReadAheadPlan plan(limits);
  std::optional<AheadWork> root = plan.take();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->most_children, 2U);
  AheadFound found = children({2, 3});
  found.rest = AheadFound::Rest{4096, 4};
  plan.finished(std::move(*root), found);

  EXPECT_EQ(taken_path(plan), "d2");
  EXPECT_EQ(taken_path(plan), "d3");
  std::optional<AheadWork> rest = plan.take();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->dir->path(), ".");
  EXPECT_EQ(rest->resume, 4096);
  EXPECT_EQ(rest->first_record, 4U);
}

TEST(ReadAheadPlan, ManyWaitingMakesEachListingNoteOneSubdirectory) {
  ReadAheadPlan::Limits limits = kRoomy;
  limits.most_waiting = 3;
  ReadAheadPlan plan(limits);
  plan.finished(std::move(*plan.take()), children({1, 2, 3, 4, 5}));
  std::optional<AheadWork> work = plan.take();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->most_children, 1U) << "4 wait, more than the 3 allowed";
}

TEST(ReadAheadPlan, DirectoriesBeyondTheLongestPathAreLeftToTheWalk) {
  ReadAheadPlan::Limits limits = kRoomy;
  limits.longest_path = 6;
  ReadAheadPlan plan(limits);
  plan.finished(std::move(*plan.take()), children({1}));
  std::optional<AheadWork> d1 = plan.take();
  ASSERT_TRUE(d1);
  plan.finished(std::move(*d1), children({2, 345}));
  EXPECT_EQ(taken_path(plan), "d1/d2");  // 5 characters
  EXPECT_EQ(taken_path(plan), "(none)") << "d1/d345 is 7";
}

TEST(ReadAheadPlan, AbandonedWorkFreesItsPlaceAndIsNotRetried) {
  ReadAheadPlan::Limits limits = kRoomy;
  limits.window = 1;
  ReadAheadPlan plan(limits);
  plan.finished(std::move(*plan.take()), children({1, 2}));
  plan.walk_entered(1, 0);
  std::optional<AheadWork> d1 = plan.take();
  ASSERT_TRUE(d1);
  EXPECT_FALSE(plan.take());
  plan.abandoned(std::move(*d1));
  EXPECT_EQ(taken_path(plan), "d2");
}

// A chain released from its deepest directory must not recurse once a
// level: a helper's stack is small.
TEST(ReadAheadPlan, ADeepChainIsReleasedWithoutRecursion) {
  auto dir = std::make_shared<AheadDir>(nullptr, std::string(), 0);
  for (std::uint32_t i = 0; i < 1'000'000; ++i) dir = std::make_shared<AheadDir>(dir, "d", i);
  EXPECT_EQ(dir->depth, 1'000'000U);
  dir.reset();
}

}  // namespace
