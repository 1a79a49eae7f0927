// The order, the window and the bounds of what a walk's I/O threads open.
#include "platform/feed_plan.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace platform {

FeedNode::FeedNode(FeedNode* parent_node, std::string entry_name, std::uint32_t entry_record)
    : parent(parent_node),
      name(std::move(entry_name)),
      record(entry_record),
      depth(parent_node != nullptr ? parent_node->depth + 1 : 0),
      search_granted(parent_node != nullptr && parent_node->search_granted) {}

FeedPlan::FeedPlan(Limits limits, FeedNode& root) : limits_(limits) {
  root.taken = true;
  path_.push_back(&root);
}

namespace {

void add_children(FeedNode& node, const std::vector<Candidate>& candidates) {
  for (const Candidate& candidate : candidates) {
    node.children.push_back(std::make_shared<FeedNode>(&node, candidate.name, candidate.record));
  }
}

}  // namespace

void FeedPlan::found(FeedNode& node, const std::vector<Candidate>& candidates) {
  if (!node.dropped) add_children(node, candidates);
}

std::shared_ptr<FeedNode> FeedPlan::take(FeedNode& in, std::uint32_t record) {
  std::vector<std::shared_ptr<FeedNode>>& children = in.children;
  std::size_t& first = in.first_child;
  for (; first < children.size() && children[first]->record < record; ++first) {
    drop(*children[first]);
    children[first].reset();
  }
  std::shared_ptr<FeedNode> node;
  if (first < children.size() && children[first]->record == record) {
    node = std::move(children[first++]);
    uncount(*node);
    node->taken = true;
  }
  if (first == children.size()) {
    children.clear();
    first = 0;
  }
  return node;
}

void FeedPlan::entered(FeedNode& node) {
  node.taken = true;
  path_.push_back(&node);
}

// Usually the last the walk entered; the tests may leave directories in
// another order.
void FeedPlan::left(FeedNode& node) {
  drop_children(node);
  const auto found = std::find(path_.rbegin(), path_.rend(), &node);
  if (found != path_.rend()) path_.erase(std::next(found).base());
}

void FeedPlan::drop_everything() {
  for (FeedNode* node : path_) drop_children(*node);
}

// Below a node, in record order: a waiting child, or what waits below a
// child that was opened and listed. Opening and failed children have no
// children known yet.
std::shared_ptr<FeedNode> FeedPlan::first_waiting_below(const FeedNode& node) const {
  for (std::size_t i = node.first_child; i < node.children.size(); ++i) {
    const std::shared_ptr<FeedNode>& child = node.children[i];
    if (child->state == FeedNode::State::waiting) return child;
    if (child->state == FeedNode::State::ready) {
      if (std::shared_ptr<FeedNode> below = first_waiting_below(*child)) return below;
    }
  }
  return nullptr;
}

std::shared_ptr<FeedNode> FeedPlan::next() {
  if (!has_room()) return nullptr;
  const std::size_t highest = path_.size() > limits_.climb ? path_.size() - limits_.climb : 0;
  for (std::size_t level = path_.size(); level > highest; --level) {
    std::shared_ptr<FeedNode> found = first_waiting_below(*path_[level - 1]);
    if (!found) continue;
    found->state = FeedNode::State::opening;
    found->counted = true;
    ++ahead_;
    return found;
  }
  return nullptr;
}

void FeedPlan::opened(FeedNode& node, OpenedAhead found) {
  node.state = FeedNode::State::ready;
  if (node.dropped) return;
  node.handle = std::move(found.handle);
  node.flags = found.flags;
  node.search_only = found.search_only;
  node.listed = std::move(found.listed);
  if (node.counted) bytes_ += node.listed.records.size();
  add_children(node, found.candidates);
}

void FeedPlan::failed(FeedNode& node, int error) {
  node.state = FeedNode::State::failed;
  node.error = error;
}

// Out of the window: taken by the walk, or dropped.
void FeedPlan::uncount(FeedNode& node) {
  if (!node.counted) return;
  node.counted = false;
  --ahead_;
  if (node.state == FeedNode::State::ready) bytes_ -= node.listed.records.size();
}

void FeedPlan::drop(FeedNode& node) {
  uncount(node);
  node.dropped = true;
  node.handle.reset();
  node.listed = {};
  drop_children(node);
}

void FeedPlan::drop_children(FeedNode& node) {
  for (std::size_t i = node.first_child; i < node.children.size(); ++i) drop(*node.children[i]);
  node.children.clear();
  node.first_child = 0;
}

}  // namespace platform
