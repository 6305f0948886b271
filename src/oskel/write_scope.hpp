#pragma once

// What every part of one write transaction shares: the page store, the
// transaction's registration, the tracker (to ask whether savepoints exist)
// and the flag that says the transaction changed anything.

#include <atomic>
#include <memory>

#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel {

struct WriteScope {
  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem;
  tree_store::TransactionGuardRef guard;
  std::shared_ptr<TransactionTracker> tracker;
  std::atomic<bool> dirty = false;
};

using WriteScopeRef = std::shared_ptr<WriteScope>;

}  // namespace oskel
