// Commits, repair and closing of the page store.
//
// Durable commit order: fill the secondary slot, (two-phase: flush and sync),
// flip the primary bit, flush and sync. Without two-phase both reach the file
// in one flush; the slot checksums then tell a torn commit from a whole one.

#include <exception>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace oskel::tree_store::page_store {

// Gives back free pages at the end of the last region, in memory only: commit writes the shorter
// layout with its header and then cuts the file. Returns true when the layout changed, which
// obliges the caller to resize the file later. Only the last region is examined, so free pages in
// earlier regions never shrink anything.
bool TransactionalMemory::try_shrink(InMemoryState& state) {
  // Read transactions may hold addresses in the file mapping; the tail goes
  // with a later commit, once none reads.
  if (snapshot_readers_.load(std::memory_order_acquire) > 0) return false;
  const DatabaseLayout layout = state.header.layout();
  const std::uint32_t last = layout.num_regions() - 1;
  const BuddyAllocator& allocator = state.allocators.region_allocators[last];
  const std::uint32_t trailing_free = allocator.trailing_free_pages();
  const std::uint32_t len = allocator.len();
  // With 1000 pages in the last region, 400 trailing free pages are below half and nothing
  // happens. With 600, half of them go and 700 pages remain. A fully free region goes whole if
  // another region is left; as the sole region it loses 500 and keeps 500.
  if (trailing_free < len / 2) return false;
  const std::uint32_t reduce_by =
      (trailing_free == len && layout.num_regions() >= 2) ? trailing_free : trailing_free / 2;
  // Integer halving can reach zero: a region of 3 pages with 1 trailing free page passes the test
  // above (1 is not below 3 / 2 = 1), yet 1 / 2 leaves nothing to remove.
  if (reduce_by == 0) return false;
  DatabaseLayout new_layout = layout;
  new_layout.reduce_last_region(reduce_by);
  // Allocators and layout change together under the caller's lock, so no allocation can hand out a
  // page beyond the new end.
  state.allocators.resize_to(new_layout);
  OSKEL_ASSERT_MSG(new_layout.len() <= layout.len(), "assertion failed: new_layout.len() <= layout.len()");
  set_layout(state, new_layout);
  return true;
}

// Makes the given roots the latest commit by filling the secondary slot of a header copy and
// flipping that copy. The in-memory header takes over the result only after all file work
// succeeded. Commits must not overlap each other or other header changes, because the lock is
// released during the I/O and the whole header is replaced afterwards.
tl::expected<void, StorageError> TransactionalMemory::commit(std::optional<BtreeHeader> data_root,
                                                             std::optional<BtreeHeader> system_root,
                                                             std::optional<BtreeHeader> freed_root,
                                                             TransactionId transaction_id, bool eventual,
                                                             bool two_phase) {
  // A store that still needs repair (a latched failure, or a crash not yet
  // repaired) must not name new roots: its allocators may not describe the
  // file, and the next open has to repair from the last good commit.
  if (needs_recovery_.load(std::memory_order_acquire)) return tl::unexpected(StorageError::previous_io());
  std::unique_lock lock(state_mutex_);
  // Shrinking comes before the header is copied, so the copy that reaches the file already carries
  // the shorter layout.
  const bool shrunk = try_shrink(*state_);
  DatabaseHeader header = state_->header;
  // Remembered to check, once the lock is taken again, that no other commit filled the slot in
  // between.
  const TransactionId old_transaction_id = header.secondary_slot().transaction_id;
  lock.unlock();

  TransactionHeader& secondary = header.secondary_slot();
  secondary.transaction_id = transaction_id;
  secondary.data_root = data_root;
  secondary.system_root = system_root;
  secondary.freed_root = freed_root;
  // The slot is stamped with the store's current format; upgrade_to_v3 relies on this to convert
  // the slots by committing.
  secondary.version = file_format_;

  auto result = [&]() -> tl::expected<void, StorageError> {
    if (auto r = write_header(header); !r) return r;
    if (two_phase) {
      // The new pages and the filled slot are durable before the primary
      // bit names them.
      if (auto r = storage_.flush(eventual); !r) return r;
    }
    // The flip and the two-phase flag go out in the same header write, so the flag describes the
    // commit that the primary bit names.
    header.swap_primary_slot();
    header.two_phase_commit = two_phase;
    if (auto r = write_header(header); !r) return r;
    if (auto r = storage_.flush(eventual); !r) return r;
    // The file is cut only after the header with the shorter layout was written and flushed. In
    // the other order, a crash could leave a header whose layout reaches past the end of the file.
    if (shrunk) {
      if (auto r = storage_.resize(header.layout().len()); !r) return r;
    }
    return {};
  }();
  // After a failure it is unknown how much of the commit reached the file. The latch refuses later
  // commits and keeps close from clearing the recovery flag.
  if (!result) {
    needs_recovery_.store(true, std::memory_order_release);
    return result;
  }

  lock.lock();
  allocated_since_commit_.clear();
  OSKEL_ASSERT_EQ(state_->header.secondary_slot().transaction_id, old_transaction_id);
  // Suppose the primary holds durable commit 5 and the secondary non-durable commit 6. Durable
  // commit 7 overwrites 6 and is flipped to primary, leaving 5 in the secondary. Readers must
  // therefore go back to the primary slot.
  state_->header = header;
  read_from_secondary_.store(false);
  return {};
}

// Publishes a commit in memory only: the secondary slot is filled but neither written nor flipped
// here, so the primary still names the last durable commit. Repeated calls overwrite the same
// slot.
tl::expected<void, StorageError> TransactionalMemory::non_durable_commit(std::optional<BtreeHeader> data_root,
                                                                         std::optional<BtreeHeader> system_root,
                                                                         std::optional<BtreeHeader> freed_root,
                                                                         TransactionId transaction_id) {
  if (needs_recovery_.load(std::memory_order_acquire)) return tl::unexpected(StorageError::previous_io());
  {
    std::lock_guard lock(state_mutex_);
    allocated_since_commit_.clear();
  }
  // The barrier precedes publication; if it fails, the slot and the choice of slot stay as they
  // were, and readers keep seeing the previous commit.
  if (auto r = storage_.write_barrier(); !r) return r;
  std::lock_guard lock(state_mutex_);
  TransactionHeader& secondary = state_->header.secondary_slot();
  secondary.transaction_id = transaction_id;
  secondary.data_root = data_root;
  secondary.system_root = system_root;
  secondary.freed_root = freed_root;
  // Set after the slot is complete and under the same lock the getters take, so none of them sees
  // a half-filled slot.
  read_from_secondary_.store(true);
  return {};
}

// Marks the file as needing recovery and flushes that mark, so that a crash from here on is
// noticed at the next open. The flag must be clear on entry; a completed close clears it again.
tl::expected<void, StorageError> TransactionalMemory::begin_writable() {
  std::lock_guard lock(state_mutex_);
  OSKEL_ASSERT_MSG(!state_->header.recovery_required, "assertion failed: !state.header.recovery_required");
  state_->header.recovery_required = true;
  if (auto r = write_header(state_->header); !r) return r;
  return storage_.flush(false);
}

// ---- latest commit ---------------------------------------------------------

std::optional<BtreeHeader> TransactionalMemory::get_data_root() const {
  std::lock_guard lock(state_mutex_);
  const auto& h = state_->header;
  // The latest commit is in the secondary slot after a non-durable commit and in the primary after
  // a durable one. The other root getters, the transaction id and the version choose the same way.
  return read_from_secondary_.load() ? h.secondary_slot().data_root : h.primary_slot().data_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_system_root() const {
  std::lock_guard lock(state_mutex_);
  const auto& h = state_->header;
  return read_from_secondary_.load() ? h.secondary_slot().system_root : h.primary_slot().system_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_freed_root() const {
  std::lock_guard lock(state_mutex_);
  const auto& h = state_->header;
  return read_from_secondary_.load() ? h.secondary_slot().freed_root : h.primary_slot().freed_root;
}

tl::expected<TransactionId, StorageError> TransactionalMemory::get_last_committed_transaction_id() const {
  std::lock_guard lock(state_mutex_);
  const auto& h = state_->header;
  return read_from_secondary_.load() ? h.secondary_slot().transaction_id : h.primary_slot().transaction_id;
}

std::uint8_t TransactionalMemory::get_version() const {
  std::lock_guard lock(state_mutex_);
  const auto& h = state_->header;
  return read_from_secondary_.load() ? h.secondary_slot().version : h.primary_slot().version;
}

bool TransactionalMemory::used_two_phase_commit() const {
  std::lock_guard lock(state_mutex_);
  return state_->header.two_phase_commit;
}

tl::expected<bool, StorageError> TransactionalMemory::needs_repair() const {
  std::lock_guard lock(state_mutex_);
  // This is the header's flag, not the needs_recovery_ latch. It is also true after begin_writable
  // on a healthy store, so it tells of a needed repair only before that call.
  return state_->header.recovery_required;
}

// ---- repair ----------------------------------------------------------------

tl::expected<void, StorageError> TransactionalMemory::begin_repair() {
  // Every page counts as free once the allocators are rebuilt; the repair then has to record each
  // page in use through mark_page_allocated before anything new is allocated.
  std::lock_guard lock(state_mutex_);
  state_->allocators = Allocators(state_->header.layout());
  // As at open: pages the fresh allocators may hand out again keep no copies.
  storage_.invalidate_cache_all();
  return {};
}

// Falls back to the other commit slot. The swap is in memory only and reaches the file with the
// next header write, such as the one in end_repair.
void TransactionalMemory::repair_primary_corrupted() {
  std::lock_guard lock(state_mutex_);
  state_->header.swap_primary_slot();
}

tl::expected<void, StorageError> TransactionalMemory::end_repair() {
  // This runs before the lock below is taken, since allocate_region_tracker_page locks the same
  // non-recursive mutex itself. The page must exist before flush_to can write the allocators to
  // it.
  if (file_format_ != FILE_FORMAT_VERSION3) {
    if (auto r = allocate_region_tracker_page(); !r) return r;
  }
  std::lock_guard lock(state_mutex_);
  InMemoryState& state = *state_;
  if (file_format_ != FILE_FORMAT_VERSION3) {
    if (auto r = state.allocators.flush_to(state.header.region_tracker(), state.header.layout(), storage_); !r) {
      return r;
    }
  }
  state.header.recovery_required = false;
  if (auto r = write_header(state.header); !r) return r;
  auto flushed = storage_.flush(false);
  needs_recovery_.store(false, std::memory_order_release);
  return flushed;
}

// Ensures that the header names an allocated page large enough for the serialized region tracker.
// It reserves the page only; the contents are written by flush_to in end_repair and close.
tl::expected<void, StorageError> TransactionalMemory::allocate_region_tracker_page() {
  std::size_t tracker_len;
  {
    std::lock_guard lock(state_mutex_);
    InMemoryState& state = *state_;
    tracker_len = state.allocators.region_tracker.serialized_size();
    const PageNumber page = state.header.region_tracker();
    // The page named in the header is reused when it is free and big enough;
    // a page number that lies outside the regions is never reused.
    if (page.region < state.allocators.region_allocators.size()) {
      auto& allocator = state.allocators.region_allocators[page.region];
      // A page of order n holds page_size_ × 2^n bytes: with 4096-byte pages, order 1 gives 8192
      // and fits a tracker of 5000 bytes, while order 0 does not.
      if ((std::uint64_t{page_size_} << page.page_order) >= tracker_len &&
          allocator.can_record_alloc(page.page_index, page.page_order)) {
        allocator.record_alloc(page.page_index, page.page_order);
        // The header already names this page, so no header write is needed.
        return {};
      }
    }
  }
  PageNumber new_page;
  {
    auto page = allocate_helper(tracker_len, false, false);
    if (!page) return tl::unexpected(page.error());
    new_page = page->get_page_number();
  }
  std::lock_guard lock(state_mutex_);
  state_->header.set_region_tracker(new_page);
  if (auto r = write_header(state_->header); !r) return r;
  return storage_.flush(false);
}

// Tries to move the tracker to an earlier page of the same size and returns whether it moved. The
// header changes in memory only, and the tracker's contents are not copied.
tl::expected<bool, StorageError> TransactionalMemory::relocate_region_tracker() {
  std::uint64_t tracker_bytes;
  PageNumber old_page;
  {
    std::lock_guard lock(state_mutex_);
    old_page = state_->header.region_tracker();
    tracker_bytes = std::uint64_t{page_size_} << old_page.page_order;
  }
  PageNumber new_page;
  {
    auto page = allocate_helper(tracker_bytes, true, false);
    if (!page) return tl::unexpected(page.error());
    new_page = page->get_page_number();
  }
  auto ignore = PageTrackerPolicy::ignore();
  // The trial allocation is kept only if it lies before the current page. Whichever of the two
  // pages loses is freed, so exactly one stays allocated.
  if (new_page.is_before(old_page)) {
    {
      std::lock_guard lock(state_mutex_);
      state_->header.set_region_tracker(new_page);
    }
    free(old_page, ignore);
    return true;
  }
  free(new_page, ignore);
  return false;
}

// Rewrites the latest commit in format 3 under its own transaction id. The freed tree must already
// be empty, as the new slots are written without a freed root.
tl::expected<void, StorageError> TransactionalMemory::upgrade_to_v3() {
  auto transaction_id = get_last_committed_transaction_id();
  if (!transaction_id) return tl::unexpected(transaction_id.error());
  const auto data_root = get_data_root();
  const auto system_root = get_system_root();
  OSKEL_ASSERT_MSG(!get_freed_root().has_value(), "assertion failed: self.get_freed_root().is_none()");
  PageNumber tracker_page;
  {
    std::lock_guard lock(state_mutex_);
    tracker_page = state_->header.region_tracker();
  }
  // Set before the commits, because commit takes the slot version from this field.
  file_format_ = FILE_FORMAT_VERSION3;
  // Each commit fills the secondary slot and flips, so two are needed to bring both slots to
  // format 3. After one, the secondary would still hold the old version.
  for (int i = 0; i < 2; ++i) {
    if (auto r = commit(data_root, system_root, std::nullopt, *transaction_id, false, true); !r) {
      // The store already counts as format 3 while a slot in the file may not, so it is put out of
      // use.
      storage_.set_irrecoverable_io_error();
      return r;
    }
  }
  auto ignore = PageTrackerPolicy::ignore();
  // The tracker page is released only once neither slot is in the old format that needs it.
  free(tracker_page, ignore);
  return {};
}

// Replaces the in-memory header with the one in the file. Returns true if the file was not marked
// for recovery, otherwise the answer of pick_primary_for_repair. No page may have been allocated
// since the last commit.
tl::expected<bool, DatabaseError> TransactionalMemory::clear_cache_and_reload() {
  {
    std::lock_guard lock(state_mutex_);
    OSKEL_ASSERT_MSG(allocated_since_commit_.empty(),
                     "assertion failed: self.allocated_since_commit.lock().unwrap().is_empty()");
  }
  // Buffered writes must reach the file first, since the header is then read directly from it and
  // the caches are dropped.
  if (auto r = storage_.flush(false); !r) return tl::unexpected(DatabaseError(r.error()));
  storage_.invalidate_cache_all();
  auto bytes = storage_.read_direct(0, DB_HEADER_SIZE);
  if (!bytes) return tl::unexpected(DatabaseError(bytes.error()));
  auto parsed = DatabaseHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(bytes->data(),
                                                                                         DB_HEADER_SIZE));
  if (!parsed) return tl::unexpected(parsed.error());
  auto [header, repair_info] = std::move(*parsed);
  bool answer = true;
  if (header.recovery_required) {
    auto picked = header.pick_primary_for_repair(repair_info);
    if (!picked) return tl::unexpected(DatabaseError(picked.error()));
    answer = *picked;
    if (repair_info.invalid_magic_number) {
      return tl::unexpected(DatabaseError(StorageError::corrupted("Invalid magic number")));
    }
    if (auto r = write_header(header); !r) return tl::unexpected(DatabaseError(r.error()));
    if (auto r = storage_.flush(false); !r) return tl::unexpected(DatabaseError(r.error()));
  }
  needs_recovery_.store(header.recovery_required, std::memory_order_release);
  std::lock_guard lock(state_mutex_);
  // Page addresses are computed without a lock from values fixed at open, so a header with another
  // page or region size cannot be adopted.
  if (header.page_size() != page_size_ || !header.checked_layout() ||
      header.region_max_data_pages() != state_->header.region_max_data_pages() ||
      header.region_header_pages() != state_->header.region_header_pages()) {
    return tl::unexpected(DatabaseError(StorageError::corrupted("re-read super-header has a different geometry")));
  }
  state_->header = header;
  // Page reads check against this length without the lock, so it has to follow every change of
  // layout.
  layout_len_.store(header.layout().len(), std::memory_order_release);
  return answer;
}

// ---- closing ---------------------------------------------------------------

void TransactionalMemory::close() {
  // Without a state the open never finished. During exception unwinding or after a latched failure
  // the allocators may not match the file, so the recovery flag stays set and the next open
  // repairs.
  if (!state_ || std::uncaught_exceptions() > 0 || needs_recovery_.load(std::memory_order_acquire)) return;
  if (file_format_ != FILE_FORMAT_VERSION3) {
    PageNumber tracker_page;
    {
      std::lock_guard lock(state_mutex_);
      tracker_page = state_->header.region_tracker();
    }
    auto ignore = PageTrackerPolicy::ignore();
    // Freeing the page first lets allocate_region_tracker_page take it again if the tracker still
    // fits, or choose a larger one if the tracker has outgrown it.
    free(tracker_page, ignore);
    if (!allocate_region_tracker_page()) return;
  }
  std::lock_guard lock(state_mutex_);
  InMemoryState& state = *state_;
  if (file_format_ != FILE_FORMAT_VERSION3) {
    if (!state.allocators.flush_to(state.header.region_tracker(), state.header.layout(), storage_)) return;
  }
  // Everything else is flushed before the flag is cleared. If the order were reversed, a crash
  // could leave a file marked clean with pages or allocator state missing. An early return leaves
  // the flag set.
  if (!storage_.flush(false)) return;
  if (!needs_recovery_.load(std::memory_order_acquire)) {
    state.header.recovery_required = false;
    if (write_header(state.header)) (void)storage_.flush(false);
  }
}

TransactionalMemory::~TransactionalMemory() { close(); }

}  // namespace oskel::tree_store::page_store
