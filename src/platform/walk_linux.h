// Only Linux code: the walk below one root, which the verbs of files.h are
// a thin facade over.
//
// Who owns what:
//
//   Walk: one per root, made when OPEN_ROOT or OPEN_DRIVE_ROOT opens it,
//   │     held by every Dir and listing of it, gone with the last of them.
//   ├─ Levels      the directories the walk is in that hold a descriptor, and
//   │              how many may (levels_linux.h)
//   ├─ MountView   the mount table as this walk read it (mounts_linux.h)
//   ├─ read buffer where the walk reads every batch of entries it reads itself
//   ├─ name rule   the sweep's, for the entries the walk will erase
//   └─ Feed ─────  shared with the I/O threads, each of which holds it too
//      │           (feed_linux.h); stopped, never waited for, when the walk
//      │           ends
//      ├─ lock     guards the plan and the changing fields of its nodes
//      ├─ FeedPlan the directories ahead of the walk, in its order, and the
//      │           window (feed_plan.h)
//      └─ threads  open and list what the plan gives them
//
//   DirState (a Dir) and ListingState (a Searchrec's listing) hold the
//   Walk and the Level of their directory; a Level holds its parent's and
//   its FeedNode, where its descriptor (a Handle) is kept.
//   FeedNode: one directory. On the walk's path it is owned by its Level;
//   ahead of the walk by its parent's children. Its Handle is shared: an
//   I/O thread opening an entry below it holds a copy for that call, so a
//   descriptor closes when its last holder lets go.
//
// Which thread touches what:
//
//   The program's thread alone touches Walk, Levels, Level, MountView, the
//   read buffer, DirState and ListingState, and decides everything the user
//   sees, every key, every tally and every erase, in the walk's order.
//   An I/O thread touches the Feed and the nodes the plan hands it, under
//   the lock; between two holds of the lock it has only the node it was
//   given and a copy of the parent's Handle. The program's thread changes a
//   node or a Handle the threads may see only under the lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/feed_linux.h"
#include "platform/files.h"
#include "platform/levels_linux.h"
#include "platform/mounts_linux.h"

namespace platform {

class Walk;

// An entered directory: its Level holds the descriptor, which may be closed
// and opened again while the walk is deeper down.
struct DirState {
  DirState(std::shared_ptr<Walk> walk, std::shared_ptr<Level> level);
  ~DirState();
  DirState(const DirState&) = delete;
  DirState& operator=(const DirState&) = delete;

  const std::shared_ptr<Walk> walk;
  const std::shared_ptr<Level> level;
  dev_t device = 0;
  // Non-zero for a directory that could be entered but not read (opened
  // only to search it): its listing fails with this number.
  std::uint16_t listing_error = 0;
  // Where openat2 is missing: the mount points below it.
  MountsBelow mounts = MountsBelow::not_known();
};

// One open listing: the directory it reads, the part of its last batch of
// entries not delivered yet, and how the listing goes on after it.
struct ListingState {
  std::unique_ptr<DirState> dir;
  std::vector<char> batch;
  std::size_t next = 0;
  // The entries to erase that were looked up as the listing was read ahead
  // (the erase hands on what it held).
  mutable std::vector<LookedUp> looked_up;
  // Records delivered (or skipped) so far, "." and ".." included; the
  // current entry's number among them, which is how the plan names it too.
  std::uint32_t records = 0;
  std::uint32_t entry_record = 0;
  // After the batch: read on from the descriptor, or the number the
  // listing ends with (18 exhausted, or an error's) once it is delivered.
  std::uint16_t after_batch = 0;
  // False when NAME names nothing (the listing could not be begun): such a
  // record is never probed or erased on disk.
  bool has_entry = false;
  bool finished = false;
  unsigned char type = 0;
};

class Walk : public std::enable_shared_from_this<Walk> {
 public:
  // The root of a walk: followed through symbolic links, refused on a
  // pseudo file system, searchable. crosses_mounts: whether the walk may go
  // on into other mounted file systems (below a root named on the command
  // line; not in the sweep of every file system, where each is walked from
  // its own root). Null when it cannot be entered, with the I/O error
  // number in number (4: out of descriptors).
  static std::unique_ptr<DirState> open_root(const std::string& path, bool crosses_mounts,
                                             std::uint16_t& number);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void look_ahead_for(NameRule erased) { erased_ = erased; }

  // The listing of its directory begins: what was listed ahead of the walk
  // is taken over.
  void begin_listing(ListingState& listing);
  // The next entry but "." and "..": its name in name; 0, or the number the
  // listing ended with.
  std::uint16_t deliver_next(ListingState& listing, std::string& name);
  // The probe of the listing's current entry, named name, which may be a
  // directory: the entered directory, or null with the I/O error number in
  // number.
  std::unique_ptr<DirState> enter(const ListingState& listing, const std::string& name,
                                  std::uint16_t& number);
  // Erases the listing's current entry, named name: 0 or the I/O error number.
  std::uint16_t erase(const ListingState& listing, const std::string& name);
  // The walk left the directory of dir.
  void left(DirState& dir);

  Levels& levels() { return levels_; }

 private:
  explicit Walk(bool crosses_mounts);

  struct Identity;

  std::unique_ptr<DirState> adopt(std::shared_ptr<Level> level, dev_t device, bool search_only,
                                  MountsBelow mounts);
  struct KnownAhead {
    std::shared_ptr<FeedNode> node;
    bool open = false;
  };
  KnownAhead node_known_ahead(const ListingState& listing);
  void wait_until_listed(const FeedNode& node);
  std::unique_ptr<DirState> taken_over(const DirState& parent, std::shared_ptr<FeedNode> node);
  std::unique_ptr<DirState> open_itself(const DirState& parent, const std::string& name,
                                        std::uint32_t record, std::shared_ptr<FeedNode> node,
                                        std::uint16_t& number);
  bool crosses_into_another(const DirState& parent, const std::string& name, int fd,
                            Identity& identity);
  bool may_cross_into(const DirState& parent, int fd, const Identity& identity);
  std::unique_ptr<DirState> entered(const DirState& parent, std::shared_ptr<FeedNode> node,
                                    dev_t device, bool search_only);
  std::uint16_t read_batch(ListingState& listing);
  void tell_feed(FeedNode& node, std::string_view batch, std::uint32_t first_record);
  bool plan_ahead(FeedNode& root);
  void start_threads();
  bool plans_ahead() const { return ahead_ == Ahead::planned || ahead_ == Ahead::running; }

  const bool crosses_mounts_;
  const std::shared_ptr<Feed> feed_;
  Levels levels_;
  MountView mounts_;
  NameRule erased_ = nullptr;
  // What is done ahead of the walk: not yet decided, nothing, planned (the
  // plan keeps what the walk lists), or planned and worked on by threads.
  enum class Ahead { not_yet, never, planned, running };
  Ahead ahead_ = Ahead::not_yet;
  std::size_t set_aside_ = 0;
  // Every listing of the walk reads its batches of entries through this
  // one buffer and keeps only the bytes that came back, so a deep walk costs
  // memory by what each level really holds, not by the buffer's size.
  std::array<char, 64 * 1024> read_buffer_;
};

// The open levels of the walk a listing belongs to (for the tests).
const Levels* levels_of(const Searchrec& F);

}  // namespace platform
