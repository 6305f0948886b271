/*
 * Pulls entries from a range scan, tests each with the predicate and removes the accepted ones
 * from the same tree through a MutateHelper. Page numbers released by the removals gather in one
 * vector, which the destructor hands back under the freed-page and allocated-page locks. The
 * tree's `extracting` flag is up from construction to destruction, and a move passes that duty on
 * together with the tree pointer.
 */
#include "oskel/tree_store/btree_extract.hpp"

#include <mutex>
#include <utility>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/btree_mutator.hpp"

namespace oskel::tree_store {

BtreeExtractIf::BtreeExtractIf(BtreeMut& tree, BtreeRangeIter scan, Predicate predicate)
    : tree_(&tree), scan_(std::move(scan)), predicate_(std::move(predicate)) {
  OSKEL_ASSERT_MSG(!tree.borrows_->extracting, "tree already has an extraction running");
  tree.borrows_->extracting = true;
}

BtreeExtractIf::BtreeExtractIf(BtreeExtractIf&& other) noexcept
    : tree_(std::exchange(other.tree_, nullptr)),
      scan_(std::move(other.scan_)),
      predicate_(std::move(other.predicate_)),
      deferred_frees_(std::move(other.deferred_frees_)) {
  other.deferred_frees_.clear();
}

BtreeExtractIf::~BtreeExtractIf() {
  if (tree_ == nullptr) return;
  settle();
  tree_->borrows_->extracting = false;
}

void BtreeExtractIf::settle() {
  std::lock_guard freed_lock(tree_->freed_pages_->mutex);
  std::lock_guard allocated_lock(tree_->allocated_pages_->mutex);
  for (const page_store::PageNumber page : deferred_frees_) {
    if (!tree_->mem_->free_if_uncommitted(page, tree_->allocated_pages_->policy)) {
      tree_->freed_pages_->pages.push_back(page);
    }
  }
  deferred_frees_.clear();
}

std::optional<BtreeExtractIf::Item> BtreeExtractIf::next() {
  OSKEL_ASSERT_MSG(tree_ != nullptr, "extraction used after it was moved");
  while (true) {
    auto item = scan_.next();
    if (!item || !item->has_value()) return item;
    EntryGuard& entry = **item;
    if (!predicate_(entry.key_bytes(), entry.value_bytes())) continue;
    // Without in-place edits, every page the removal replaces stays as the
    // scan knows it and waits in `deferred_frees_`.
    MutateHelper helper(tree_->root_, false, *tree_->mem_, deferred_frees_, *tree_->allocated_pages_,
                        tree_->layout_);
    // Raised before the removal, so views tied to the older version are refused even when the
    // removal fails. The scan must therefore not be attached to this tree's borrows: its own
    // version check would stop the following step.
    ++tree_->borrows_->generation;
    auto removed = helper.remove(entry.key_bytes());
    if (!removed) return Item(tl::unexpected(std::move(removed.error())));
    OSKEL_ASSERT_MSG(removed->has_value(), "extracted key was not in the tree");
    return item;
  }
}

}  // namespace oskel::tree_store
