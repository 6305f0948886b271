/*
 * Looks up, scans and changes a B-tree whose pages are read from the page store as needed. `Btree`
 * is a read view that keeps its root page and walks down from it, reporting malformed pages as
 * errors. `BtreeMut` holds the current root of a write transaction's tree: it reads through a
 * fresh `Btree` each time and hands changes to `MutateHelper` or `UntypedBtreeMut`. Both sides
 * share a `TreeBorrows` record. Its generation makes views from before a change refuse further
 * use, and its flags close the tree while a reserved value or an extraction is open.
 */
#include "oskel/tree_store/btree.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/branch_accessor.hpp"
#include "oskel/tree_store/btree_mutator.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_format.hpp"

namespace oskel::tree_store {

// ---- Btree ----------------------------------------------------------------------

tl::expected<Btree, StorageError> Btree::create(std::optional<BtreeHeader> root, page_store::PageHint hint,
                                                TransactionGuardRef transaction,
                                                std::shared_ptr<TransactionalMemory> mem, const TreeLayout& layout) {
  // The root page is read once here and kept for later lookups, so an unreadable root fails the
  // creation and not the first lookup. An empty tree has no page, and lookups in it find nothing.
  std::optional<PageImpl> page;
  if (root) {
    auto p = read_tree_page(*mem, root->root, hint);
    if (!p) return tl::unexpected(std::move(p.error()));
    page = std::move(*p);
  }
  return Btree(root, std::move(page), hint, std::move(transaction), std::move(mem), layout);
}

void Btree::attach(std::shared_ptr<TreeBorrows> borrows) {
  // The generation is read before the pointer is moved away; in the other order this would
  // dereference null.
  generation_ = borrows->generation;
  borrows_ = std::move(borrows);
}

void Btree::check_version() const {
  // A view without a borrow record has no changing tree behind it, so there is no version to
  // compare.
  if (borrows_) {
    OSKEL_ASSERT_MSG(borrows_->generation == generation_, "tree view used after its tree changed");
  }
}

// Walks from the root to the leaf that could hold the key and answers that leaf page with the
// pair's index. `order` compares the wanted key with a stored one and must agree with the tree's
// own order, since it steers the binary searches in both branches and leaves. An absent key is an
// empty result; an error means that a page could not be read or is damaged.
template <class Order>
tl::expected<std::optional<std::pair<PageImpl, std::size_t>>, StorageError> Btree::find_pair(Order&& order) const {
  using Found = std::optional<std::pair<PageImpl, std::size_t>>;
  check_version();
  if (!root_page_) return Found();
  // Takes a further share of the root page, so replacing `page` on the way down leaves
  // `root_page_` in place for the next lookup.
  PageImpl page = *root_page_;
  for (std::size_t depth = 0;; ++depth) {
    // Bounds the walk, which would never end if damaged child links formed a cycle. The root
    // counts as depth 0, so a leaf at depth `MAX_TREE_DEPTH` is still accepted.
    if (depth > MAX_TREE_DEPTH) {
      return tl::unexpected(damaged_page(page.get_page_number(), "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels"));
    }
    auto kind = page_kind(page);
    if (!kind) return tl::unexpected(std::move(kind.error()));
    if (*kind == LEAF) {
      const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
      const auto pos = leaf.position_by(order);
      // No position at all means a damaged leaf, which must not be mistaken for a key that is
      // merely absent.
      if (!pos) return tl::unexpected(damaged_page(page.get_page_number(), "A key lies outside the page"));
      if (!pos->found) return Found();
      return Found(std::in_place, std::move(page), pos->index);
    }
    const BranchAccessor branch(page.memory(), layout_.key_width);
    // A branch key is the upper bound, inclusive, of the child at the same index. With keys 10 and
    // 20, a search for 15 or 20 takes child 1, and a search for 25 passes both keys and takes the
    // last child, 2.
    const auto choice = branch.child_by(order);
    if (!choice) return tl::unexpected(damaged_page(page.get_page_number(), "A key or child lies outside the page"));
    auto child = read_tree_page(*mem_, choice->page, hint_);
    if (!child) return tl::unexpected(std::move(child.error()));
    // Drops this walk's share of the parent. `branch` points into that page and must not be used
    // after this line; `choice` holds its own copy of the page number.
    page = std::move(*child);
  }
}

namespace {

// The guard of pair `index`'s key (`key`) or value in `page`.
tl::expected<std::optional<AccessGuard>, StorageError> pair_guard(PageImpl page, std::size_t index, bool key,
                                                                  const TreeLayout& layout) {
  const LeafAccessor leaf(page.memory(), layout.key_width, layout.value_width);
  const auto ranges = leaf.entry_ranges(index);
  if (!ranges) {
    return tl::unexpected(damaged_page(page.get_page_number(), "Pair " + std::to_string(index) +
                                                                   " lies outside the page"));
  }
  // The ranges are offsets into the page and not pointers, so they still hold after the page has
  // moved into the guard.
  const auto range = key ? std::pair{ranges->key_start, ranges->key_end}
                         : std::pair{ranges->value_start, ranges->value_end};
  return std::optional<AccessGuard>(AccessGuard::with_page(std::move(page), range));
}

}  // namespace

tl::expected<std::optional<AccessGuard>, StorageError> Btree::get(Bytes key) const {
  // The wanted key goes first: a positive result sends the search to the right, so swapping the
  // arguments would turn the search round.
  auto found = find_pair([&](Bytes stored) { return layout_.compare(key, stored); });
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return std::optional<AccessGuard>();
  return pair_guard(std::move((*found)->first), (*found)->second, false, layout_);
}

tl::expected<std::optional<AccessGuard>, StorageError> Btree::find_key(const KeyProbe& probe) const {
  auto found = find_pair(probe);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!*found) return std::optional<AccessGuard>();
  // Answers the stored key and not the value, because the caller may know the key only through the
  // order that the probe gives.
  return pair_guard(std::move((*found)->first), (*found)->second, true, layout_);
}

// Follows the last child at every level and compares no keys. Depth and damage are checked as in
// `find_pair`.
tl::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError> Btree::last() const {
  check_version();
  using Result = std::optional<std::pair<AccessGuard, AccessGuard>>;
  if (!root_page_) return Result();
  PageImpl page = *root_page_;
  for (std::size_t depth = 0;; ++depth) {
    if (depth > MAX_TREE_DEPTH) {
      return tl::unexpected(damaged_page(page.get_page_number(), "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels"));
    }
    auto kind = page_kind(page);
    if (!kind) return tl::unexpected(std::move(kind.error()));
    if (*kind == LEAF) {
      const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
      // Without this check, `num_pairs() - 1` below would wrap round to a huge index.
      if (leaf.num_pairs() == 0) return tl::unexpected(damaged_page(page.get_page_number(), "Leaf without pairs"));
      const auto r = leaf.entry_ranges(leaf.num_pairs() - 1);
      if (!r) {
        return tl::unexpected(damaged_page(page.get_page_number(), "Pair " + std::to_string(leaf.num_pairs() - 1) +
                                                                       " lies outside the page"));
      }
      // Each guard gets its own share of the page, so either may outlive the other and this call.
      return Result(std::pair{AccessGuard::with_page(page, {r->key_start, r->key_end}),
                              AccessGuard::with_page(page, {r->value_start, r->value_end})});
    }
    const BranchAccessor branch(page.memory(), layout_.key_width);
    // A branch with n keys has n + 1 children, so index `num_keys()` is the last one.
    const auto child_number = branch.child_page(branch.num_keys());
    if (!child_number) return tl::unexpected(damaged_page(page.get_page_number(), "Last child lies outside the page"));
    auto child = read_tree_page(*mem_, *child_number, hint_);
    if (!child) return tl::unexpected(std::move(child.error()));
    page = std::move(*child);
  }
}

tl::expected<void, StorageError> Btree::visit_all_pages(const PageVisitor& visitor) const {
  check_version();
  return UntypedBtree(root_, *mem_, layout_.key_width, layout_.value_width).visit_all_pages(visitor);
}

tl::expected<BtreeRangeIter, StorageError> Btree::range(const KeyRange& range) const {
  check_version();
  auto it = BtreeRangeIter::create(range, root_ ? std::optional(root_->root) : std::nullopt, mem_, layout_, hint_);
  // Ties the iterator to the same record as this view, so it too refuses to go on after a change.
  // A view without a record gives an untied iterator.
  if (it && borrows_) it->attach(borrows_);
  return it;
}

// ---- BtreeMut -------------------------------------------------------------------

BtreeMut::BtreeMut(BtreeMut&& other) noexcept
    : root_(other.root_),
      mem_(std::move(other.mem_)),
      transaction_(std::move(other.transaction_)),
      freed_pages_(std::move(other.freed_pages_)),
      allocated_pages_(std::move(other.allocated_pages_)),
      layout_(other.layout_),
      borrows_((other.check_movable(), std::move(other.borrows_))) {}

BtreeMut& BtreeMut::operator=(BtreeMut&& other) noexcept {
  // Moving the members onto themselves could empty them, so self-assignment has to leave before
  // any move.
  if (this == &other) return *this;
  // Both sides are checked, because the target's old tree is dropped here just as the source is
  // moved away.
  check_movable();
  other.check_movable();
  root_ = other.root_;
  mem_ = std::move(other.mem_);
  transaction_ = std::move(other.transaction_);
  freed_pages_ = std::move(other.freed_pages_);
  allocated_pages_ = std::move(other.allocated_pages_);
  layout_ = other.layout_;
  borrows_ = std::move(other.borrows_);
  return *this;
}

BtreeMut::~BtreeMut() { check_movable(); }

void BtreeMut::check_movable() const {
  // A moved-from tree has no record and passes, so it can still be destroyed or assigned to. An
  // open reserved value does not block a move, since its guard shares the record and not the
  // tree's address. An extraction is built on the tree object itself, so the object has to stay
  // where it is.
  if (borrows_) OSKEL_ASSERT_MSG(!borrows_->extracting, "tree moved or dropped while an extraction of it runs");
}

void BtreeMut::check_usable() const {
  // Has to come first, since the next two checks dereference the record.
  OSKEL_ASSERT_MSG(borrows_ != nullptr, "tree used after it was moved");
  OSKEL_ASSERT_MSG(!borrows_->slot_open, "tree used while a reserved value of it is still open");
  OSKEL_ASSERT_MSG(!borrows_->extracting, "tree used while an extraction of it runs");
}

tl::expected<BtreeExtractIf, StorageError> BtreeMut::extract_from_if(const KeyRange& range,
                                                                     BtreeExtractIf::Predicate predicate) {
  check_usable();
  // The scan is not tied to the tree's version: the extraction's removals
  // leave every page it reads untouched.
  auto scan = BtreeRangeIter::create(range, root_ ? std::optional(root_->root) : std::nullopt, mem_, layout_);
  if (!scan) return tl::unexpected(std::move(scan.error()));
  // The extraction works on this very object, so the tree has to stay in place until the
  // extraction ends.
  return BtreeExtractIf(*this, std::move(*scan), std::move(predicate));
}

// Builds a new view from the current `root_` for each read, so a read sees the changes made before
// it. The price is a read of the root page each time, which is why even `len` can fail.
tl::expected<Btree, StorageError> BtreeMut::read_tree() const {
  check_usable();
  auto tree = Btree::create(root_, page_store::PageHint::None, transaction_, mem_, layout_);
  // Stamps the view with the present generation; whatever the caller keeps of it, such as a range
  // iterator, stops working at the next change.
  if (tree) tree->attach(borrows_);
  return tree;
}

tl::expected<std::optional<AccessGuard>, StorageError> BtreeMut::get(Bytes key) const {
  auto tree = read_tree();
  if (!tree) return tl::unexpected(std::move(tree.error()));
  // The view ends with this call, but the guard holds its own share of the page and stays
  // readable.
  return tree->get(key);
}

tl::expected<std::optional<AccessGuard>, StorageError> BtreeMut::find_key(const KeyProbe& probe) const {
  auto tree = read_tree();
  if (!tree) return tl::unexpected(std::move(tree.error()));
  return tree->find_key(probe);
}

tl::expected<std::optional<BtreeHeader>, StorageError> BtreeMut::finalize_dirty_checksums() {
  check_usable();
  UntypedBtreeMut view(root_, *mem_, freed_pages_.get(), layout_.key_width, layout_.value_width);
  auto root = view.finalize_dirty_checksums();
  if (!root) return root;
  // The generation moves only when the root header differs, so a call that leaves it as it was
  // does not invalidate open views.
  if (*root != root_) {
    root_ = *root;
    changed();
  }
  return root;
}

tl::expected<bool, StorageError> BtreeMut::verify_checksum() const {
  check_usable();
  return RawBtree(root_, layout_.key_width, layout_.value_width, *mem_).verify_checksum();
}

tl::expected<TreeStats, StorageError> BtreeMut::stats() const {
  check_usable();
  return btree_stats(root_ ? std::optional(root_->root) : std::nullopt, *mem_, layout_.key_width,
                     layout_.value_width);
}

tl::expected<void, StorageError> BtreeMut::visit_all_pages(const PageVisitor& visitor) const {
  check_usable();
  auto tree = read_tree();
  if (!tree) return tl::unexpected(std::move(tree.error()));
  return tree->visit_all_pages(visitor);
}

tl::expected<bool, StorageError> BtreeMut::relocate(const RelocationMap& map) {
  check_usable();
  UntypedBtreeMut view(root_, *mem_, freed_pages_.get(), layout_.key_width, layout_.value_width);
  auto moved = view.relocate(map);
  if (!moved) return tl::unexpected(std::move(moved.error()));
  // Nothing moved, so the root and the open views stay valid.
  if (!*moved) return false;
  // The view works out the new root on its side, so it has to be copied back; otherwise the tree
  // would go on from the old location.
  root_ = view.get_root();
  changed();
  return true;
}

tl::expected<std::uint64_t, StorageError> BtreeMut::len() const {
  auto tree = read_tree();
  if (!tree) return tl::unexpected(std::move(tree.error()));
  return tree->len();
}

tl::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError> BtreeMut::last() const {
  auto tree = read_tree();
  if (!tree) return tl::unexpected(std::move(tree.error()));
  return tree->last();
}

tl::expected<BtreeRangeIter, StorageError> BtreeMut::range(const KeyRange& range) const {
  auto tree = read_tree();
  if (!tree) return tl::unexpected(std::move(tree.error()));
  // The iterator outlives the temporary view: it was given its own share of the page store and of
  // the borrow record.
  return tree->range(range);
}

tl::expected<std::optional<AccessGuard>, StorageError> BtreeMut::insert(Bytes key, Bytes value) {
  check_usable();
  // Comes before the work, so older views are refused even if the insert fails part of the way.
  changed();
  // Held for the whole change, because the helper adds to the shared list of freed pages. The
  // allocated-pages tracker may be locked only after this, never before.
  std::lock_guard lock(freed_pages_->mutex);
  MutateHelper helper(root_, true, *mem_, freed_pages_->pages, *allocated_pages_, layout_);
  auto r = helper.insert(key, value);
  if (!r) return tl::unexpected(std::move(r.error()));
  // Only the replaced value, if there was one, goes to the caller. The writable guard in
  // `r->second` is dropped and was never attached, so the tree stays open for use.
  return std::move(r->first);
}

tl::expected<std::optional<AccessGuard>, StorageError> BtreeMut::remove(Bytes key) {
  check_usable();
  changed();
  std::lock_guard lock(freed_pages_->mutex);
  MutateHelper helper(root_, true, *mem_, freed_pages_->pages, *allocated_pages_, layout_);
  return helper.remove(key);
}

tl::expected<AccessGuardMut, StorageError> BtreeMut::insert_reserve(Bytes key, std::uint32_t length,
                                                                    const SlotInitializer& initialize) {
  check_usable();
  changed();
  std::lock_guard lock(freed_pages_->mutex);
  // The slot starts as zeros and the initializer runs on this buffer before the insert, so the
  // page receives the finished starting bytes. Without an initializer the value reads as zeros
  // until the caller writes to it.
  std::vector<std::uint8_t> slot(length, 0);
  if (initialize) initialize(slot);
  MutateHelper helper(root_, true, *mem_, freed_pages_->pages, *allocated_pages_, layout_);
  auto r = helper.insert(key, slot);
  if (!r) return tl::unexpected(std::move(r.error()));
  r->first.reset();  // the old value is replaced, not handed back
  AccessGuardMut guard = std::move(r->second);
  // Attached only after the insert has succeeded, so a failed one does not leave the tree closed.
  // It must also follow `changed()`, because the guard records the present generation and refuses
  // to write under another. From here the tree refuses use until the guard is gone.
  guard.attach(borrows_);
  return guard;
}

// Overwrites a value where it lies and may free no page. The helper gets a local freed list and a
// tracker that is closed at once, so the transaction's own records are not touched and their lock
// is not needed.
tl::expected<void, StorageError> BtreeMut::insert_inplace(Bytes key, Bytes value) {
  check_usable();
  changed();
  std::vector<PageNumber> fake_freed_pages;
  AllocatedPages closed(page_store::PageTrackerPolicy::ignore());
  (void)closed.policy.close();
  MutateHelper helper(root_, true, *mem_, fake_freed_pages, closed, layout_);
  auto r = helper.insert_inplace(key, value);
  if (!r) return r;
  // The local list is thrown away on return, so a page in it would never reach the transaction's
  // freed pages and would be lost.
  OSKEL_ASSERT_MSG(fake_freed_pages.empty(), "assertion failed: fake_freed_pages.is_empty()");
  return {};
}

}  // namespace oskel::tree_store
