/*
 * Keeps the register of an open database as counters and ordered maps under one mutex: one slot
 * for the writer, a pin count for each snapshot id, and the valid savepoints. A writer waits for
 * the slot, takes the next id, and gives the slot back through the release of its guard. Readers,
 * savepoints and pending non-durable commits all go through the same two helpers, `pin` and
 * `unpin`, so one snapshot can have several holders. The guard methods at the end turn the release
 * of a handle into the matching call here.
 */
#include "oskel/transaction_tracker.hpp"

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/page_store/savepoint.hpp"

namespace oskel {

// A first pin creates the entry with count 0 and raises it to 1 in the same step, so no zero count
// is left behind.
void TransactionTracker::pin(TransactionId id) { ++live_read_transactions_[id]; }

void TransactionTracker::unpin(TransactionId id) {
  const auto it = live_read_transactions_.find(id);
  OSKEL_ASSERT_MSG(it != live_read_transactions_.end(),
                   "transaction " + std::to_string(id) + " has no read registration");
  // The entry goes with its last pin. `oldest_live_read_transaction` takes the first key as it
  // stands, so an entry left at 0 would hold back the bound on freed pages.
  if (--it->second == 0) live_read_transactions_.erase(it);
}

TransactionId TransactionTracker::start_write_transaction() {
  std::unique_lock lock(mutex_);
  // The predicate is tested under the lock before and after each wake-up, so a spurious wake-up
  // admits nobody.
  writer_released_.wait(lock, [this] { return !live_write_transaction_.has_value(); });
  const TransactionId id = ++transaction_counter_;
  live_write_transaction_ = id;
  return id;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
  {
    std::lock_guard lock(mutex_);
    OSKEL_ASSERT_MSG(live_write_transaction_ == id,
                     "write transaction " + std::to_string(id) + " is not the admitted writer");
    live_write_transaction_.reset();
  }
  // Notified after the lock is released, so the woken thread need not block on it again. One
  // wake-up is enough, since only one writer can be admitted.
  writer_released_.notify_one();
}

tl::expected<TransactionId, StorageError> TransactionTracker::register_read_transaction(
    const tree_store::page_store::TransactionalMemory& mem) {
  std::lock_guard lock(mutex_);
  // Read under the lock, so no durable commit can release the pages of this
  // snapshot between the read and the pin.
  auto id = mem.get_last_committed_transaction_id();
  if (!id) return tl::unexpected(std::move(id.error()));
  pin(*id);
  return *id;
}

tree_store::page_store::ReadSnapshotStart TransactionTracker::begin_read_snapshot(
    tree_store::page_store::TransactionalMemory& mem) {
  // The mutex stays held across the call into the page store and is not recursive, so that call
  // must not come back into this tracker.
  std::lock_guard lock(mutex_);
  auto start = mem.begin_read_snapshot();
  pin(start.id);
  return start;
}

void TransactionTracker::register_read_transaction(TransactionId id) {
  std::lock_guard lock(mutex_);
  pin(id);
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
  std::lock_guard lock(mutex_);
  unpin(id);
}

void TransactionTracker::register_non_durable_commit(TransactionId id) {
  std::lock_guard lock(mutex_);
  if (id != 0) pin(id - 1);
  pending_non_durable_commits_.push_back(id);
}

void TransactionTracker::clear_pending_non_durable_commits() {
  std::lock_guard lock(mutex_);
  // The list is emptied in one step, and each id then gives back exactly the pin taken for it.
  // Other holders of the same parent keep theirs.
  const auto pending = std::exchange(pending_non_durable_commits_, {});
  for (const TransactionId id : pending) {
    if (id != 0) unpin(id - 1);
  }
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const {
  std::lock_guard lock(mutex_);
  if (live_read_transactions_.empty()) return std::nullopt;
  return live_read_transactions_.begin()->first;
}

bool TransactionTracker::any_user_read_transaction() const {
  std::lock_guard lock(mutex_);
  // Works on a copy, taking off one pin for each pending commit; what remains belongs to other
  // holders. With pins {4: 2, 5: 1} and pending commits 5 and 6, the copy becomes {4: 1, 5: 0},
  // and the answer is true because of snapshot 4.
  auto counts = live_read_transactions_;
  for (const TransactionId id : pending_non_durable_commits_) {
    OSKEL_ASSERT_MSG(id != 0, "a pending non-durable commit has no parent");
    const auto it = counts.find(id - 1);
    OSKEL_ASSERT_MSG(it != counts.end() && it->second > 0,
                     "the parent of non-durable commit " + std::to_string(id) + " is not registered");
    --it->second;
  }
  for (const auto& [id, count] : counts) {
    if (count > 0) return true;
  }
  return false;
}

std::uint64_t TransactionTracker::read_registrations(TransactionId id) const {
  std::lock_guard lock(mutex_);
  const auto it = live_read_transactions_.find(id);
  return it == live_read_transactions_.end() ? 0 : it->second;
}

SavepointId TransactionTracker::allocate_savepoint(TransactionId transaction) {
  std::lock_guard lock(mutex_);
  const SavepointId id = ++savepoint_counter_;
  valid_savepoints_[id] = transaction;
  return id;
}

// Leaves `savepoint_counter_` alone, so the counter has to be restored before stored savepoints
// are registered; `restore_savepoint_counter_state` refuses to run afterwards.
void TransactionTracker::register_persistent_savepoint(const tree_store::page_store::Savepoint& savepoint) {
  std::lock_guard lock(mutex_);
  pin(savepoint.transaction_id());
  valid_savepoints_[savepoint.id()] = savepoint.transaction_id();
}

bool TransactionTracker::is_valid_savepoint(SavepointId id) const {
  std::lock_guard lock(mutex_);
  return valid_savepoints_.contains(id);
}

bool TransactionTracker::any_savepoint_exists() const {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::oldest_savepoint() const {
  std::lock_guard lock(mutex_);
  if (valid_savepoints_.empty()) return std::nullopt;
  return *valid_savepoints_.begin();
}

void TransactionTracker::deallocate_savepoint(SavepointId savepoint, TransactionId transaction) {
  {
    std::lock_guard lock(mutex_);
    // The block ends the lock before the next call, which takes the same mutex and would otherwise
    // deadlock.
    valid_savepoints_.erase(savepoint);
  }
  deallocate_read_transaction(transaction);
}

void TransactionTracker::invalidate_savepoints_after(SavepointId id) {
  std::lock_guard lock(mutex_);
  // `upper_bound` leaves `id` itself valid: with savepoints 3, 5 and 8 and `id` 5, only 8 goes.
  valid_savepoints_.erase(valid_savepoints_.upper_bound(id), valid_savepoints_.end());
}

void TransactionTracker::restore_savepoint_counter_state(SavepointId id) {
  std::lock_guard lock(mutex_);
  OSKEL_ASSERT_MSG(valid_savepoints_.empty(), "savepoint ids restored while savepoints are valid");
  savepoint_counter_ = id;
}

TransactionId TransactionGuard::id() const {
  OSKEL_ASSERT_MSG(id_.has_value(), "a detached transaction guard has no id");
  return *id_;
}

TransactionId TransactionGuard::leak() {
  OSKEL_ASSERT_MSG(id_.has_value(), "a detached transaction guard has no id");
  const TransactionId id = *id_;
  // With the id gone, `release` returns at once when the guard is destroyed, so the registration
  // stays for the caller to end.
  id_.reset();
  tracker_.reset();
  return id;
}

void TransactionGuard::release() {
  // Covers detached, leaked and moved-from guards, which have nothing to end.
  if (!tracker_ || !id_) return;
  if (write_transaction_) {
    tracker_->end_write_transaction(*id_);
  } else {
    tracker_->deallocate_read_transaction(*id_);
  }
  id_.reset();
  tracker_.reset();
}

}  // namespace oskel
