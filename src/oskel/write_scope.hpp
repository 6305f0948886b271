#pragma once

// What every part of one write transaction shares: the page store, the
// transaction's registration, the tracker (to ask whether savepoints exist),
// the flag that says the transaction changed anything, and the first error
// a change met (such a transaction may not commit: the tree it was changing
// may hold half of the change).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "oskel/error.hpp"

#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel {

struct WriteScope {
  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem;
  tree_store::TransactionGuardRef guard;
  std::shared_ptr<TransactionTracker> tracker;
  std::atomic<bool> dirty = false;

  //! Keeps the first error met by a change; later ones add nothing.
  void record_failure(const StorageError& error) {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) failure_ = error;
  }
  [[nodiscard]] std::optional<StorageError> failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
  }

 private:
  mutable std::mutex failure_mutex_;
  std::optional<StorageError> failure_;  // guarded by failure_mutex_
};

using WriteScopeRef = std::shared_ptr<WriteScope>;

}  // namespace oskel
