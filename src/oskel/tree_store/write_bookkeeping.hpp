#pragma once

// The write transaction's two shared records of pages, handed to every
// writable tree of the transaction. Lock order: freed pages, then the
// allocated-pages tracker, then the page store's own locks.

#include <memory>
#include <mutex>
#include <vector>

#include "oskel/tree_store/page_store/page_number.hpp"
#include "oskel/tree_store/page_store/page_tracker_policy.hpp"

namespace oskel::tree_store {

//! Pages that trees of the transaction replaced and that must stay readable
//! until no snapshot can see them; the transaction releases them after commit.
struct FreedPages {
  std::mutex mutex;
  std::vector<page_store::PageNumber> pages;  // guarded by mutex
};

//! The record of the pages the transaction allocates.
struct AllocatedPages {
  explicit AllocatedPages(page_store::PageTrackerPolicy p) : policy(std::move(p)) {}
  std::mutex mutex;
  page_store::PageTrackerPolicy policy;  // guarded by mutex
};

using FreedPagesRef = std::shared_ptr<FreedPages>;
using AllocatedPagesRef = std::shared_ptr<AllocatedPages>;

//! The token of an open transaction. Tree handles and their read views hold
//! it for their whole life; what it keeps alive is the transaction layer's.
using TransactionGuardRef = std::shared_ptr<const void>;

}  // namespace oskel::tree_store
