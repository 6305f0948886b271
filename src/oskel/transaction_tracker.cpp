#include "oskel/transaction_tracker.hpp"

#include "oskel/invariant.hpp"

namespace oskel {

void TransactionTracker::register_read_transaction(TransactionId id) {
  std::lock_guard lock(mutex_);
  ++live_read_transactions_[id];
}

SavepointId TransactionTracker::allocate_savepoint() {
  std::lock_guard lock(mutex_);
  const SavepointId id = next_savepoint_id_++;
  valid_savepoints_.insert(id);
  return id;
}

void TransactionTracker::deallocate_savepoint(SavepointId savepoint, TransactionId transaction) {
  std::lock_guard lock(mutex_);
  valid_savepoints_.erase(savepoint);
  auto it = live_read_transactions_.find(transaction);
  OSKEL_ASSERT_MSG(it != live_read_transactions_.end(),
                   "transaction " + std::to_string(transaction) + " has no read registration");
  if (--it->second == 0) live_read_transactions_.erase(it);
}

bool TransactionTracker::is_valid_savepoint(SavepointId id) const {
  std::lock_guard lock(mutex_);
  return valid_savepoints_.contains(id);
}

std::uint64_t TransactionTracker::read_registrations(TransactionId id) const {
  std::lock_guard lock(mutex_);
  const auto it = live_read_transactions_.find(id);
  return it == live_read_transactions_.end() ? 0 : it->second;
}

}  // namespace oskel
