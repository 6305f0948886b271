#include "oskel/tree_store/page_store/snapshot_lease.hpp"

#include <mutex>
#include <vector>

namespace oskel::tree_store::page_store {
namespace {

//! Slots of ended leases, ready for the next one. Slots live for the whole
//! process (a stale handle may still look at one), so the pool only grows to
//! the largest number of leases that ever ran at once.
struct SlotPool {
  std::mutex mutex;
  std::vector<LeaseSlot*> free;  // guarded by mutex
  std::vector<LeaseSlot*> all;   // guarded by mutex; every slot ever made
};

SlotPool& pool() {
  static auto* p = new SlotPool();
  return *p;
}

}  // namespace

SnapshotLease::SnapshotLease() {
  SlotPool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.free.empty()) {
    p.all.push_back(new LeaseSlot());
    p.free.push_back(p.all.back());
  }
  slot_ = p.free.back();
  p.free.pop_back();
  epoch_ = slot_->epoch.load(std::memory_order_relaxed);
}

void SnapshotLease::end() {
  if (slot_ == nullptr) return;
  slot_->epoch.fetch_add(1, std::memory_order_acq_rel);
  SlotPool& p = pool();
  std::lock_guard lock(p.mutex);
  p.free.push_back(slot_);
  slot_ = nullptr;
}

}  // namespace oskel::tree_store::page_store
