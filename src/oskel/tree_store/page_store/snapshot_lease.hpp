#pragma once

// The run-time tie between a read transaction and the page handles it reads
// straight out of the file mapping.
//
// A handle into the mapping owns nothing: its bytes stay put only while the
// snapshot that reached the page is registered (the page is never freed and
// reused before) and the page store that maps the file is open. So every such
// handle carries the lease of its transaction and checks, at each use, that
// the lease still runs; a handle used after its transaction ended is a bug of
// the caller and stops the process instead of reading bytes that may since
// have been reused.

#include <atomic>
#include <cstdint>

#include "oskel/invariant.hpp"

namespace oskel::tree_store::page_store {

//! One lease's state. Slots are taken from a process-wide pool and never
//! freed, so a stale handle can always look at its slot; `epoch` moves on
//! every time a lease that held the slot ends. A line of its own: every page
//! access of a reader loads it, and other threads' leases stay off it.
struct alignas(64) LeaseSlot {
  std::atomic<std::uint64_t> epoch{0};
};

//! What a page handle keeps of its lease: the slot and the epoch it ran in.
struct LeaseRef {
  const LeaseSlot* slot = nullptr;
  std::uint64_t epoch = 0;

  [[nodiscard]] bool running() const { return slot->epoch.load(std::memory_order_acquire) == epoch; }
  void check() const { OSKEL_ASSERT_MSG(running(), "page handle used after its read transaction ended"); }
  friend bool operator==(const LeaseRef&, const LeaseRef&) = default;
};

//! The owner side: runs from construction until destruction (or `end`).
//! Movable, not copyable.
class SnapshotLease {
 public:
  SnapshotLease();
  SnapshotLease(SnapshotLease&& other) noexcept : slot_(other.slot_), epoch_(other.epoch_) { other.slot_ = nullptr; }
  SnapshotLease& operator=(SnapshotLease&&) = delete;
  SnapshotLease(const SnapshotLease&) = delete;
  SnapshotLease& operator=(const SnapshotLease&) = delete;
  ~SnapshotLease() { end(); }

  [[nodiscard]] LeaseRef ref() const { return LeaseRef{slot_, epoch_}; }
  //! Ends the lease: every handle carrying it refuses further use.
  void end();

 private:
  LeaseSlot* slot_;
  std::uint64_t epoch_;
};

}  // namespace oskel::tree_store::page_store
