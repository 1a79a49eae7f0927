// The order, the window and the bounds of what a walk's I/O threads open.
#include "platform/feed_plan.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace platform {

PlanLock::PlanLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

PlanLock::~PlanLock() {
  pthread_mutex_destroy(&mutex_);
}

void PlanLock::lock() {
  pthread_mutex_lock(&mutex_);
}

void PlanLock::unlock() {
  pthread_mutex_unlock(&mutex_);
}

bool PlanLock::try_lock() {
  return pthread_mutex_trylock(&mutex_) == 0;
}

FeedNode::FeedNode(FeedNode* parent_node, std::string entry_name, std::uint32_t entry_record)
    : parent(parent_node),
      name(std::move(entry_name)),
      record(entry_record),
      depth(parent_node != nullptr ? parent_node->depth + 1 : 0),
      search_granted(parent_node != nullptr && parent_node->search_granted) {}

FeedPlan::FeedPlan(Limits limits, FeedNode& root) : limits_(limits), window_(limits.window) {
  root.taken = true;
  path_.push_back(&root);
}

namespace {

// Up from node through the nodes ahead of the walk: `waiting` more (or
// fewer) wait below each. A child that gains one may lead to it again, also
// for the first node on the walk's path, where the count ends: the search
// begins there.
void count_waiting(FeedNode& node, std::size_t waiting, bool more) {
  for (FeedNode* child = &node; child->parent != nullptr; child = child->parent) {
    FeedNode& parent = *child->parent;
    if (more) parent.first_pending = std::min(parent.first_pending, child->index);
    if (parent.taken) return;
    parent.waiting_below = more ? parent.waiting_below + waiting : parent.waiting_below - waiting;
  }
}

// Lets go of a node let go of as a whole: nothing above it needs telling.
void discard(FeedNode& node);

void discard_children(FeedNode& node) {
  for (std::size_t i = node.first_child; i < node.children.size(); ++i) {
    if (node.children[i]) discard(*node.children[i]);
  }
  node.children.clear();
  node.first_child = 0;
  node.first_pending = 0;
  node.waiting_below = 0;
}

void discard(FeedNode& node) {
  node.dropped = true;
  node.parent_handle.reset();
  node.handle.reset();
  node.listed = {};
  discard_children(node);
}

}  // namespace

void forget_parent_handle(FeedNode& node) {
  for (std::size_t i = node.first_child; i < node.children.size(); ++i) {
    if (node.children[i]) node.children[i]->parent_handle.reset();
  }
}

void FeedPlan::add_children(FeedNode& node, FeedNodes children) {
  if (node.dropped || children.empty()) return;
  const std::size_t waiting = children.size();
  for (std::shared_ptr<FeedNode>& child : children) {
    child->index = node.children.size();
    node.children.push_back(std::move(child));
  }
  count_waiting(*node.children[node.children.size() - waiting], waiting, true);
}

void FeedPlan::found(FeedNode& node, FeedNodes children) {
  add_children(node, std::move(children));
}

std::shared_ptr<FeedNode> FeedPlan::take(FeedNode& in, std::uint32_t record) {
  FeedNodes& children = in.children;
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
    node->parent_handle.reset();
  }
  if (first == children.size()) {
    children.clear();
    first = 0;
    in.first_pending = 0;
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
  // Left before a thread finished listing it (Esc ends the walk after the
  // probe entered it): what that thread still finds is thrown away.
  node.dropped = true;
  const auto found = std::find(path_.rbegin(), path_.rend(), &node);
  if (found != path_.rend()) path_.erase(std::next(found).base());
}

void FeedPlan::drop_everything() {
  for (FeedNode* node : path_) drop_children(*node);
}

// Below a node, in record order: a waiting child, or what waits below a
// child that was opened and listed. Children with nothing waiting are passed
// for good, until one of them gains something (count_waiting).
std::shared_ptr<FeedNode> FeedPlan::first_waiting_below(FeedNode& node) {
  std::size_t& passed = node.first_pending;
  passed = std::max(passed, node.first_child);
  for (std::size_t i = passed; i < node.children.size(); ++i) {
    const std::shared_ptr<FeedNode>& child = node.children[i];
    if (child->state == FeedNode::State::waiting) {
      if (child.get() != spared_) return child;
    } else if (child->waiting_below > 0) {
      if (std::shared_ptr<FeedNode> below = first_waiting_below(*child)) return below;
    } else if (i == passed) {
      ++passed;
    }
  }
  return nullptr;
}

std::shared_ptr<FeedNode> FeedPlan::next() {
  if (!has_room()) return nullptr;
  spared_ = nullptr;
  if (spare_next_ && !path_.empty()) {
    FeedNode& in = *path_.back();
    if (in.first_child < in.children.size()) spared_ = in.children[in.first_child].get();
  }
  const std::size_t highest = path_.size() > limits_.climb ? path_.size() - limits_.climb : 0;
  for (std::size_t level = path_.size(); level > highest; --level) {
    std::shared_ptr<FeedNode> found = first_waiting_below(*path_[level - 1]);
    if (!found) continue;
    count_waiting(*found, 1, false);
    found->state = FeedNode::State::opening;
    found->counted = true;
    ++ahead_;
    return found;
  }
  return nullptr;
}

void FeedPlan::opened(FeedNode& node, OpenedAhead found) {
  const bool nothing_to_list = node.dropped || found.search_only;
  node.state = nothing_to_list ? FeedNode::State::ready : FeedNode::State::listing;
  if (node.dropped) return;
  node.handle = std::move(found.handle);
  node.flags = found.flags;
  node.search_only = found.search_only;
}

void FeedPlan::listed(FeedNode& node, ListedAhead listed, FeedNodes children) {
  node.state = FeedNode::State::ready;
  if (node.dropped) return;
  node.listed = std::move(listed);
  if (node.counted) bytes_ += node.listed.records.size();
  add_children(node, std::move(children));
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

// A child of a node on the walk's path, with everything below it: the window
// counts what was opened.
void FeedPlan::drop(FeedNode& node) {
  uncount_below(node);
  discard(node);
}

void FeedPlan::drop_children(FeedNode& node) {
  for (std::size_t i = node.first_child; i < node.children.size(); ++i) {
    if (node.children[i]) uncount_below(*node.children[i]);
  }
  discard_children(node);
}

void FeedPlan::uncount_below(FeedNode& node) {
  uncount(node);
  for (std::size_t i = node.first_child; i < node.children.size(); ++i) {
    if (node.children[i]) uncount_below(*node.children[i]);
  }
}

}  // namespace platform
