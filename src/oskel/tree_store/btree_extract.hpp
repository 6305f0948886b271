#pragma once

// Removing the entries of a key range that a test accepts, one per step.
//
// The scan runs over the tree as it stood when the extraction began: while an
// extraction lives, its removals copy pages instead of editing them and keep
// every page they release in a list of their own, so no page the scan still
// has to read is changed or reused. That list is settled when the extraction
// ends: a page this transaction allocated is freed then, any other joins the
// transaction's freed pages. The tree itself refuses every other use until
// the extraction ends.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/access_guard.hpp"
#include "oskel/tree_store/btree_iters.hpp"

namespace oskel::tree_store {

class BtreeMut;

class BtreeExtractIf {
 public:
  using Item = tl::expected<EntryGuard, StorageError>;
  //! Stored key and value bytes; true removes the entry.
  using Predicate = std::function<bool(Bytes key, Bytes value)>;

  BtreeExtractIf(BtreeMut& tree, BtreeRangeIter scan, Predicate predicate);
  BtreeExtractIf(BtreeExtractIf&& other) noexcept;
  BtreeExtractIf& operator=(BtreeExtractIf&&) = delete;
  BtreeExtractIf(const BtreeExtractIf&) = delete;
  BtreeExtractIf& operator=(const BtreeExtractIf&) = delete;
  //! Settles the released pages and gives the tree back.
  ~BtreeExtractIf();

  //! The next removed entry (it still reads the removed key and value), an
  //! error, or nothing at the end. A failed removal is yielded as an error;
  //! the scan then goes on with the following entry.
  [[nodiscard]] std::optional<Item> next();

  //! Pages released so far and not yet settled.
  [[nodiscard]] const std::vector<page_store::PageNumber>& deferred_frees() const { return deferred_frees_; }

 private:
  void settle();

  BtreeMut* tree_;  // null once moved from
  BtreeRangeIter scan_;
  Predicate predicate_;
  std::vector<page_store::PageNumber> deferred_frees_;
};

}  // namespace oskel::tree_store
