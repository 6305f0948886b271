#include "oskel/tree_store/page_store/snapshot_lease.hpp"

#include <array>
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

//! A few free slots kept by each thread, so that a thread beginning and
//! ending read transactions takes and gives back slots without the pool's
//! lock. Trivially destructible, so a lease that ends while the thread's
//! other objects are destroyed can still use it; `closed` is set once the
//! thread gives its slots back, after which slots go to the pool directly.
struct ThreadSlots {
  static constexpr std::size_t KEEP = 4;
  std::array<LeaseSlot*, KEEP> slots;
  std::size_t count;
  bool closed;
};
thread_local constinit ThreadSlots t_slots{{}, 0, false};

//! Gives the thread's kept slots back to the pool when the thread ends.
struct ThreadSlotsReturn {
  ThreadSlotsReturn() = default;
  ThreadSlotsReturn(const ThreadSlotsReturn&) = delete;
  ThreadSlotsReturn& operator=(const ThreadSlotsReturn&) = delete;
  ~ThreadSlotsReturn() {
    SlotPool& p = pool();
    std::lock_guard lock(p.mutex);
    for (std::size_t i = 0; i < t_slots.count; ++i) p.free.push_back(t_slots.slots[i]);
    t_slots.count = 0;
    t_slots.closed = true;
  }
  bool armed = false;
};
thread_local ThreadSlotsReturn t_return;

LeaseSlot* take_slot() {
  if (t_slots.count > 0) return t_slots.slots[--t_slots.count];
  SlotPool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.free.empty()) {
    p.all.push_back(new LeaseSlot());
    return p.all.back();
  }
  LeaseSlot* slot = p.free.back();
  p.free.pop_back();
  return slot;
}

void give_back(LeaseSlot* slot) {
  if (!t_slots.closed && t_slots.count < ThreadSlots::KEEP) {
    t_return.armed = true;  // first use in the thread registers its return
    t_slots.slots[t_slots.count++] = slot;
    return;
  }
  SlotPool& p = pool();
  std::lock_guard lock(p.mutex);
  p.free.push_back(slot);
}

}  // namespace

SnapshotLease::SnapshotLease() : slot_(take_slot()), epoch_(slot_->epoch.load(std::memory_order_relaxed)) {}

void SnapshotLease::end() {
  if (slot_ == nullptr) return;
  // The epoch moves on before the slot can be handed out again, so every
  // handle of this lease refuses use from now on, whoever takes the slot.
  slot_->epoch.fetch_add(1, std::memory_order_acq_rel);
  give_back(slot_);
  slot_ = nullptr;
}

}  // namespace oskel::tree_store::page_store
