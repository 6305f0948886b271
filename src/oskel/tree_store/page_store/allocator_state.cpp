// The allocator state that a durable commit may save in the
// "allocator_state" table, so that an open after a crash can reload it
// instead of walking every tree.

#include "oskel/tree_store/page_store/allocator_state.hpp"

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"

namespace oskel::tree_store::page_store {

// Makes room in the table for the allocator state before its final content is known. Zero-filled
// values of the current serialized sizes are inserted, so that save_allocator_state can later
// overwrite them without allocating. The returned region count is what the caller hands to
// try_save_allocator_state.
tl::expected<std::uint32_t, StorageError> TransactionalMemory::reserve_allocator_state(AllocatorStateTable& tree,
                                                                                       TransactionId transaction_id) {
  std::uint32_t num_regions;
  std::size_t tracker_len;
  std::vector<std::size_t> region_lens;
  {
    // Only the sizes are collected under the lock. The inserts come after it is released, and they
    // may allocate pages, so they can change the very state being measured.
    std::lock_guard lock(state_mutex_);
    num_regions = state_->header.layout().num_regions();
    tracker_len = state_->allocators.region_tracker.serialized_size();
    for (const auto& a : state_->allocators.region_allocators) region_lens.push_back(a.serialized_size());
  }
  for (std::uint32_t i = 0; i < num_regions; ++i) {
    const std::vector<std::uint8_t> zeros(region_lens[i]);
    if (auto r = tree.insert(AllocatorStateKey::for_region(i), zeros); !r) return tl::unexpected(r.error());
  }
  const std::vector<std::uint8_t> zeros(tracker_len);
  if (auto r = tree.insert(AllocatorStateKey::region_tracker(), zeros); !r) return tl::unexpected(r.error());
  std::uint8_t id[8];
  // Unlike the other entries, the id is written with its real value here; the save step doesn't
  // touch it, and is_valid_allocator_state compares it with the last commit.
  put_u64(id, transaction_id);
  if (auto r = tree.insert(AllocatorStateKey::transaction_id(), id); !r) return tl::unexpected(r.error());
  return num_regions;
}

// Fills the reserved entries with the real bytes. Each serialized form must be no longer than its
// reserved value, as insert_inplace can't grow an entry. A failure can leave some entries filled
// and others still zero.
tl::expected<bool, StorageError> TransactionalMemory::save_allocator_state(AllocatorStateTable& tree,
                                                                           std::uint32_t num_regions) {
  for (std::uint32_t i = 0; i < num_regions; ++i) {
    std::vector<std::uint8_t> bytes;
    {
      // The lock covers just the copying of one region and is taken anew for the next, so it isn't
      // held during a table write. The saved parts agree with each other only if nothing allocates
      // or frees between them.
      std::lock_guard lock(state_mutex_);
      bytes = state_->allocators.region_allocators[i].to_vec();
    }
    if (auto r = tree.insert_inplace(AllocatorStateKey::for_region(i), bytes); !r) return tl::unexpected(r.error());
  }
  std::vector<std::uint8_t> tracker;
  {
    std::lock_guard lock(state_mutex_);
    tracker = state_->allocators.region_tracker.to_vec();
  }
  if (auto r = tree.insert_inplace(AllocatorStateKey::region_tracker(), tracker); !r) return tl::unexpected(r.error());
  return true;
}

// Saves the state if the reservation still fits. False means that nothing was written and the
// caller has to reserve again or do without the saved state.
tl::expected<bool, StorageError> TransactionalMemory::try_save_allocator_state(AllocatorStateTable& tree,
                                                                               std::uint32_t num_regions) {
  PageNumber tracker_page;
  {
    std::lock_guard lock(state_mutex_);
    // The reserving inserts may themselves have added a region. If 2 regions were reserved and the
    // layout now has 3, the table has no entry for the third, so the save is declined.
    if (num_regions != state_->header.layout().num_regions()) return false;
    if (file_format_ == FILE_FORMAT_VERSION3) {
      tracker_page = PageNumber();
    } else {
      tracker_page = state_->header.region_tracker();
    }
  }
  if (file_format_ == FILE_FORMAT_VERSION3) return save_allocator_state(tree, num_regions);
  // The tracker page is not part of the saved state: it is free in the saved
  // allocators, and loading takes it again.
  auto ignore = PageTrackerPolicy::ignore();
  free(tracker_page, ignore);
  // The result is held back instead of returned at once, because the tracker page has to be marked
  // as allocated again even when the save failed. Otherwise the running allocator could hand out a
  // page still in use.
  auto result = save_allocator_state(tree, num_regions);
  {
    std::lock_guard lock(state_mutex_);
    state_->allocators.region_allocators[tracker_page.region].record_alloc(tracker_page.page_index,
                                                                           tracker_page.page_order);
  }
  return result;
}

// The saved state counts only if it carries the id of the last committed transaction. False is a
// normal answer, while a failed read comes back as an error.
tl::expected<bool, StorageError> TransactionalMemory::is_valid_allocator_state(AllocatorStateTable& tree) const {
  auto stored = tree.get(AllocatorStateKey::transaction_id());
  if (!stored) return tl::unexpected(stored.error());
  // A table without a well-formed id cannot have been written by a commit:
  // it describes no commit, and a full repair follows.
  if (!*stored || (*stored)->size() != 8) return false;
  auto last = get_last_committed_transaction_id();
  if (!last) return tl::unexpected(last.error());
  return get_u64((*stored)->data()) == *last;
}

// Replaces the allocators in memory with the saved ones and ends the need for recovery. Callers
// check is_valid_allocator_state first, since a stale table trips the assertion below.
tl::expected<void, StorageError> TransactionalMemory::load_allocator_state(AllocatorStateTable& tree) {
  auto valid = is_valid_allocator_state(tree);
  if (!valid) return tl::unexpected(valid.error());
  OSKEL_ASSERT_MSG(*valid, "assertion failed: self.is_valid_allocator_state(tree)?");

  std::vector<BuddyAllocator> allocators;
  auto walked = tree.range(
      AllocatorStateKey::for_region(0), AllocatorStateKey::for_region(UINT32_MAX),
      [&](const AllocatorStateKey& key, std::span<const std::uint8_t> value) -> tl::expected<void, StorageError> {
        // Regions arrive in ascending order, so each must equal the number already read. With
        // entries 0 and 2, the second visit finds size 1 and reports region 1 as lacking. The
        // error ends the walk and comes back through walked.
        if (key.region != allocators.size()) {
          return tl::unexpected(StorageError::corrupted("allocator state lacks region " +
                                                        std::to_string(allocators.size())));
        }
        auto allocator = BuddyAllocator::from_bytes(value);
        if (!allocator) return tl::unexpected(allocator.error());
        allocators.push_back(std::move(*allocator));
        return {};
      });
  if (!walked) return tl::unexpected(walked.error());
  auto tracker_bytes = tree.get(AllocatorStateKey::region_tracker());
  if (!tracker_bytes) return tl::unexpected(tracker_bytes.error());
  if (!*tracker_bytes) return tl::unexpected(StorageError::corrupted("allocator state lacks its region tracker"));
  auto tracker = RegionTracker::from_page(**tracker_bytes);
  if (!tracker) return tl::unexpected(tracker.error());

  {
    std::lock_guard lock(state_mutex_);
    const DatabaseLayout layout = state_->header.layout();
    const std::uint32_t capacity = layout.full_region_layout().num_pages();
    // Decoding proves only that each part is well formed. This test checks the parts against each
    // other and against the header's layout before they are used for real pages.
    const bool fits = !allocators.empty() && tracker->orders() == REGION_TRACKER_ORDERS &&
                      tracker->len() >= allocators.size() &&
                      std::all_of(allocators.begin(), allocators.end(), [&](const BuddyAllocator& a) {
                        return a.capacity() >= capacity && a.len() <= capacity;
                      });
    if (!fits) return tl::unexpected(StorageError::corrupted("allocator state does not fit the file's regions"));
    // Up to here only local objects were built, so a damaged table leaves the current allocators
    // untouched.
    state_->allocators = Allocators(std::move(*tracker), std::move(allocators));
    // The saving commit may have shrunk the layout after the state was taken.
    state_->allocators.resize_to(layout);
  }
  if (file_format_ != FILE_FORMAT_VERSION3) {
    // The tracker page was saved as free, so it is allocated afresh. If that fails, both recovery
    // flags below keep their values.
    if (auto r = allocate_region_tracker_page(); !r) return r;
  }
  {
    std::lock_guard lock(state_mutex_);
    state_->header.recovery_required = false;
  }
  // The flag is cleared last, with release order, so a thread that reads it with acquire order and
  // sees false also sees the allocators installed above.
  needs_recovery_.store(false, std::memory_order_release);
  return {};
}

u128 TransactionalMemory::allocator_hash() const {
  std::lock_guard lock(state_mutex_);
  return state_->allocators.xxh3_hash();
}

// Returns one savepoint state per region, at the index of that region. All are taken under a
// single lock, so they describe the same moment.
std::vector<std::vector<std::uint8_t>> TransactionalMemory::get_raw_allocator_states() const {
  std::lock_guard lock(state_mutex_);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& a : state_->allocators.region_allocators) out.push_back(a.make_state_for_savepoint());
  return out;
}

// Lists the pages allocated now but not in an earlier snapshot, which holds one allocator per
// region in region order.
std::vector<PageNumber> TransactionalMemory::pages_allocated_since_raw_state(
    const std::vector<BuddyAllocator>& allocators) const {
  std::lock_guard lock(state_mutex_);
  std::vector<PageNumber> out;
  const auto& current = state_->allocators.region_allocators;
  for (std::uint32_t i = 0; i < current.size(); ++i) {
    // Regions the snapshot doesn't know have grown since, so all their allocated pages count as
    // new. With 2 snapshot regions and 3 current ones, regions 0 and 1 are compared and region 2
    // is listed whole.
    if (i < allocators.size()) {
      current[i].difference(i, allocators[i], out);
    } else {
      current[i].get_allocated_pages(i, out);
    }
  }
  if (file_format_ != FILE_FORMAT_VERSION3) {
    const PageNumber tracker = state_->header.region_tracker();
    // The tracker page may have moved since the snapshot and then shows up as new, but it belongs
    // to the store itself and not to a transaction's data.
    std::erase(out, tracker);
  }
  return out;
}

// Seed 0 is part of the stored format: another seed would make existing checksums fail to match.
u128 TransactionalMemory::xxh3_checksum(std::span<const std::uint8_t> bytes) { return hash128_with_seed(bytes, 0); }

}  // namespace oskel::tree_store::page_store
