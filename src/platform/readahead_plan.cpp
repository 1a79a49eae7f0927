// The order, the window and the bounds of reading ahead of the walk.
#include "platform/readahead_plan.h"

#include <algorithm>
#include <utility>

namespace platform {

AheadDir::AheadDir(std::shared_ptr<AheadDir> parent_dir, std::string entry_name,
                   std::uint32_t entry_record)
    : parent(std::move(parent_dir)), name(std::move(entry_name)), record(entry_record) {
  if (parent) {
    depth = parent->depth + 1;
    path_length = parent->depth == 0 ? name.size() : parent->path_length + 1 + name.size();
  }
}

// Parents no other directory holds are let go one at a time: released by
// recursion, a chain thousands of levels deep would overflow the small
// stack of a helper.
AheadDir::~AheadDir() {
  std::shared_ptr<AheadDir> up = std::move(parent);
  while (up && up.use_count() == 1) up = std::move(up->parent);
}

std::string AheadDir::path() const {
  if (depth == 0) return ".";
  std::string text(path_length, '/');
  std::size_t end = path_length;
  for (const AheadDir* at = this; at->depth > 0; at = at->parent.get()) {
    end -= at->name.size();
    std::copy(at->name.begin(), at->name.end(), text.begin() + static_cast<std::ptrdiff_t>(end));
    if (end > 0) --end;
  }
  return text;
}

// The first record number in which the two paths differ decides; it is the
// one nearest the root, found walking up from the deeper end.
WalkOrder order_against(const AheadDir& dir, const std::vector<std::uint32_t>& walk) {
  const AheadDir* at = &dir;
  while (at->depth > walk.size()) at = at->parent.get();
  int first_difference = 0;
  for (; at->depth > 0; at = at->parent.get()) {
    const std::uint32_t walked = walk[at->depth - 1];
    if (at->record != walked) first_difference = at->record < walked ? -1 : 1;
  }
  if (first_difference < 0) return WalkOrder::passed;
  if (first_difference > 0) return WalkOrder::ahead;
  return dir.depth <= walk.size() ? WalkOrder::reached : WalkOrder::ahead;
}

ReadAheadPlan::ReadAheadPlan(Limits limits) : limits_(limits) {
  waiting_.push_back({std::make_shared<AheadDir>(nullptr, std::string(), 0)});
}

void ReadAheadPlan::walk_entered(std::uint32_t depth, std::uint32_t record) {
  walk_.resize(depth > 0 ? depth - 1 : 0);
  walk_.push_back(record);
  ++entered_;
}

void ReadAheadPlan::forget_what_the_walk_reached() {
  std::erase_if(read_ahead_, [this](const std::shared_ptr<AheadDir>& dir) {
    return order_against(*dir, walk_) != WalkOrder::ahead;
  });
}

bool ReadAheadPlan::window_full() const {
  return ahead() >= limits_.window;
}

// Few waiting: a listing notes up to children_per_work subdirectories;
// many: one, so what waits grows by at most two pieces a level.
std::optional<AheadWork> ReadAheadPlan::take() {
  if (window_full()) forget_what_the_walk_reached();
  if (window_full()) return std::nullopt;
  while (!waiting_.empty()) {
    AheadWork work = std::move(waiting_.back());
    waiting_.pop_back();
    if (order_against(*work.dir, walk_) == WalkOrder::passed) continue;
    const std::size_t room =
        limits_.most_waiting > waiting_.size() ? limits_.most_waiting - waiting_.size() : 0;
    work.most_children = std::clamp<std::size_t>(room, 1, limits_.children_per_work);
    ++being_read_;
    return work;
  }
  return std::nullopt;
}

// The rest of the listing goes below the subdirectories found, which the
// walk enters before it lists further; the first found is done first.
void ReadAheadPlan::finished(AheadWork work, const AheadFound& found) {
  --being_read_;
  const std::shared_ptr<AheadDir>& dir = work.dir;
  if (found.rest) waiting_.push_back({dir, found.rest->resume, found.rest->first_record});
  for (auto child = found.children.rbegin(); child != found.children.rend(); ++child) {
    auto below = std::make_shared<AheadDir>(dir, child->name, child->record);
    if (below->path_length <= limits_.longest_path) waiting_.push_back({std::move(below)});
  }
  if (work.resume == 0 && order_against(*dir, walk_) == WalkOrder::ahead) {
    read_ahead_.push_back(std::move(work.dir));
  }
}

void ReadAheadPlan::abandoned(AheadWork) {
  --being_read_;
}

}  // namespace platform
