/*
 * Inserts, overwrites and removes pairs in a copy-on-write B-tree by recursing from the root to a
 * leaf and fixing the branches on the way back up. Each level reports to its caller which page now
 * stands in its place, plus a sibling after a split or a shrink state after a removal, and the
 * caller puts that into its own page. Pages are edited in place only if they are uncommitted and
 * not shared; otherwise they are rebuilt and the old number is released. The new root is stored in
 * `root_` last, once the levels below have succeeded.
 */
#include "oskel/tree_store/btree_mutator.hpp"

#include <mutex>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/branch_accessor.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/page_mutators.hpp"

namespace oskel::tree_store {

namespace {

// Shared by the recursive descents for insert, in-place overwrite and removal. A damaged file can
// have a child pointing back to an ancestor, and the depth bound turns that endless recursion into
// an error.
StorageError too_deep(PageNumber page) {
  return damaged_page(page, "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels");
}

// Detaches bytes from the page or builder they point into. Needed wherever a key or value must
// outlive that page, or must survive an edit of it.
std::vector<std::uint8_t> copy_of(Bytes b) { return {b.begin(), b.end()}; }

//! The inserted value's slot in a page just built or edited.
AccessGuardMut slot_in(PageMut page, std::size_t index, std::size_t value_len, const TreeLayout& layout) {
  // The offset has to be looked up before the page is moved into the guard. A missing offset is an
  // assertion and not a damaged-page error, because the page was written by this process a moment
  // ago.
  const LeafAccessor leaf(page.memory(), layout.key_width, layout.value_width);
  const auto offset = leaf.offset_of_value(index);
  OSKEL_ASSERT(offset.has_value());
  return AccessGuardMut(std::move(page), *offset, value_len);
}

}  // namespace

// Guards each page read in this code. The order comes from a page number stored in another page,
// so it is checked before the number is handed to the memory layer. The header length check lets
// callers look at byte 0 of the result without testing the size again, as `delete_branch` does for
// the child and its sibling.
tl::expected<PageImpl, StorageError> read_tree_page(TransactionalMemory& mem, PageNumber page,
                                                    page_store::PageHint hint) {
  if (page.page_order > page_store::MAX_PAGE_ORDER) {
    return tl::unexpected(damaged_page(page, "Page order " + std::to_string(page.page_order) + " is out of range"));
  }
  auto p = mem.get_page_extended(page, hint);
  if (!p) return tl::unexpected(std::move(p.error()));
  if (p->memory().size() < PAGE_HEADER_SIZE) return tl::unexpected(damaged_page(page, "Page shorter than its header"));
  return p;
}

// Accepts a page only if its type byte is known and its entry count is not zero. Later arithmetic
// rests on this: `n - 1` in a leaf and the neighbour at index 1 in a branch both need at least one
// pair or key.
tl::expected<std::uint8_t, StorageError> page_kind(const PageImpl& page) {
  const auto mem = page.memory();
  if (mem.empty() || (mem[0] != LEAF && mem[0] != BRANCH)) {
    return tl::unexpected(damaged_page(page.get_page_number(), "Type byte " + std::to_string(mem.empty() ? 0 : mem[0]) +
                                                                   " is neither leaf nor branch"));
  }
  // The count is a 16-bit little-endian number in bytes 2 and 3: bytes 5 and 1 give 5 + 256 = 261.
  // It counts pairs in a leaf and keys in a branch, so a branch with a count of 1 has two
  // children.
  if ((std::size_t{mem[2]} | (std::size_t{mem[3]} << 8)) == 0) {
    return tl::unexpected(damaged_page(page.get_page_number(), mem[0] == LEAF ? "Leaf without pairs" : "Branch without keys"));
  }
  return mem[0];
}

// Gives up a page that the new tree no longer uses. With `modify_uncommitted_` set, an uncommitted
// page goes back to the allocator at once; a page for which that is refused, and any page when the
// flag is off, is only noted in `freed_pages_`. Callers drop their own handle to the page first,
// since it may be gone when this returns.
void MutateHelper::conditional_free(PageNumber page) {
  if (modify_uncommitted_) {
    std::lock_guard lock(allocated_pages_.mutex);
    if (!mem_.free_if_uncommitted(page, allocated_pages_.policy)) freed_pages_.push_back(page);
  } else {
    freed_pages_.push_back(page);
  }
}

// Frees without asking whether the page is uncommitted, so the caller must have established that.
// Both callers do so through `modify_uncommitted_` and `mem_.uncommitted` before they come here.
void MutateHelper::free_now(PageNumber page) {
  std::lock_guard lock(allocated_pages_.mutex);
  mem_.free(page, allocated_pages_.policy);
}

// An empty optional is not an error: it means someone else still holds the page, and the caller
// must copy it. The caller has to release its own `PageImpl` before the call, or its own share
// would make the page look shared and the in-place path would not be taken.
tl::expected<std::optional<PageMut>, StorageError> MutateHelper::writable_if_unshared(PageNumber page) {
  auto w = mem_.get_page_mut(page);
  if (!w) return tl::unexpected(std::move(w.error()));
  if (!w->is_unique()) return std::optional<PageMut>();
  return std::optional<PageMut>(std::move(*w));
}

// ---- insertion ----------------------------------------------------------------

tl::expected<std::pair<std::optional<AccessGuard>, AccessGuardMut>, StorageError> MutateHelper::insert(Bytes key,
                                                                                                       Bytes value) {
  // An empty tree has no root page, so the first pair gets a leaf of its own and the length starts
  // at 1. There is nothing to replace, hence the empty first guard.
  if (!root_) {
    LeafBuilder builder(mem_, allocated_pages_, 1, layout_.key_width, layout_.value_width);
    builder.push(key, value);
    auto page = builder.build();
    if (!page) return tl::unexpected(std::move(page.error()));
    const PageNumber number = page->get_page_number();
    auto guard = slot_in(std::move(*page), 0, value.size(), layout_);
    root_ = BtreeHeader{number, DEFERRED_CHECKSUM, 1};
    return std::pair{std::optional<AccessGuard>(), std::move(guard)};
  }
  // The header is copied so that `root_` stays as it was until the whole insertion has succeeded;
  // an error on the way returns without touching it.
  const BtreeHeader header = *root_;
  auto page = read_tree_page(mem_, header.root, page_store::PageHint::None);
  if (!page) return tl::unexpected(std::move(page.error()));
  auto r = insert_helper(std::move(*page), header.checksum, key, value, 0);
  if (!r) return tl::unexpected(std::move(r.error()));
  // A replaced guard is present exactly when the key was already in the tree, so overwriting keeps
  // the length and a new key adds one.
  const std::uint64_t length = r->replaced_guard ? header.length : header.length + 1;
  BtreeHeader next{r->page, r->checksum, length};
  // The old root was split, so the tree grows by a level here and nowhere else: a new branch takes
  // the two halves with the split key between them. Its checksum is deferred like that of other
  // pages written here.
  if (r->sibling) {
    BranchBuilder builder(mem_, allocated_pages_, 2, layout_.key_width);
    builder.push_child(r->page, r->checksum);
    builder.push_key(r->sibling->split_key);
    builder.push_child(r->sibling->page, r->sibling->checksum);
    auto branch = builder.build();
    if (!branch) return tl::unexpected(std::move(branch.error()));
    next = BtreeHeader{branch->get_page_number(), DEFERRED_CHECKSUM, length};
  }
  root_ = next;
  return std::pair{std::move(r->replaced_guard), std::move(r->inserted_guard)};
}

// Chooses the leaf or branch step by the page's own type byte. The root comes in at depth 0 and
// `insert_branch` adds one for each level. The checksum is handed only to the leaf step, which may
// have to return the page unchanged together with it.
tl::expected<InsertionResult, StorageError> MutateHelper::insert_helper(PageImpl page, u128 checksum, Bytes key,
                                                                        Bytes value, std::size_t depth) {
  if (depth > MAX_TREE_DEPTH) return tl::unexpected(too_deep(page.get_page_number()));
  auto kind = page_kind(page);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  if (*kind == LEAF) return insert_leaf(std::move(page), checksum, key, value);
  return insert_branch(std::move(page), key, value, depth);
}

// Puts the pair into one leaf by one of three ways, tried in this order: a second leaf beside an
// oversized lone pair, an edit in place, or a rebuild that may split in two. The result names the
// page for the parent's slot and carries a guard on the new value and, if the key was there, one
// on the old value.
tl::expected<InsertionResult, StorageError> MutateHelper::insert_leaf(PageImpl page, u128 checksum, Bytes key,
                                                                      Bytes value) {
  const PageNumber number = page.get_page_number();
  std::optional<LeafPosition> pos;
  std::size_t n = 0;
  std::optional<std::size_t> used;
  {
    // The accessor is confined to this block because the page may be released and read again
    // further down. Only plain values leave it: the position, the pair count and the used length.
    const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
    pos = leaf.position(key, layout_.compare);
    n = leaf.num_pairs();
    used = leaf.total_length();
  }
  if (!pos) return tl::unexpected(damaged_page(number, "A key lies outside the page"));
  const std::size_t position = pos->index;
  const bool found = pos->found;

  // A lone pair of at least a page keeps its leaf: the new pair gets its own.
  if (n == 1 && !found && used && *used >= mem_.get_page_size()) {
    LeafBuilder builder(mem_, allocated_pages_, 1, layout_.key_width, layout_.value_width);
    builder.push(key, value);
    auto built = builder.build();
    if (!built) return tl::unexpected(std::move(built.error()));
    const PageNumber new_page = built->get_page_number();
    auto guard = slot_in(std::move(*built), 0, value.size(), layout_);
    // The split key is the largest key of the left page. If the leaf holds key 5 and 3 is
    // inserted, position is 0: the new leaf goes left, the separator is 3, and the old leaf
    // becomes the right sibling. Inserting 8 gives position 1: the old leaf stays left and the
    // separator is 5. The old leaf keeps its number and its real checksum both ways, as its bytes
    // were not changed, and nothing is freed.
    if (position == 0) {
      return InsertionResult{new_page, DEFERRED_CHECKSUM, InsertionSibling{copy_of(key), number, checksum},
                             std::move(guard), std::nullopt};
    }
    const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
    const auto only = leaf.last_entry();
    if (!only) return tl::unexpected(damaged_page(number, "Pair 0 lies outside the page"));
    return InsertionResult{number, checksum, InsertionSibling{copy_of(only->first), new_page, DEFERRED_CHECKSUM},
                           std::move(guard), std::nullopt};
  }

  // Asked once, before any change, and used again at the end to decide how the old page is
  // released.
  const bool uncommitted = mem_.uncommitted(number);
  if (uncommitted && modify_uncommitted_ &&
      LeafMutator::sufficient_insert_inplace_space(page, position, found, layout_.key_width, layout_.value_width, key,
                                                   value)) {
    std::optional<AccessGuard> replaced;
    if (found) {
      const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
      const auto r = leaf.value_range(position);
      OSKEL_ASSERT(r.has_value());  // checked by the fit test
      // The old value has to be copied out now, because the edit below writes to the same page and
      // would change the bytes under a guard that merely pointed there.
      replaced = AccessGuard::with_owned_bytes(copy_of(page.memory().subspan(r->first, r->second - r->first)));
    }
    {
      PageImpl released = std::move(page);
    }
    // This handle was released in the block above, so a page that still counts as shared is held
    // by someone else.
    auto writable = writable_if_unshared(number);
    if (!writable) return tl::unexpected(std::move(writable.error()));
    if (*writable) {
      PageMut& w = **writable;
      LeafMutator(w, layout_.key_width, layout_.value_width).insert(position, found, key, value);
      auto guard = slot_in(std::move(w), position, value.size(), layout_);
      // The page number stays the same but its bytes do not, so the checksum is deferred and the
      // parent must still update its slot.
      return InsertionResult{number, DEFERRED_CHECKSUM, std::nullopt, std::move(guard), std::move(replaced)};
    }
    // A reader still holds the page: copy it like a committed one.
    auto again = read_tree_page(mem_, number, page_store::PageHint::None);
    if (!again) return tl::unexpected(std::move(again.error()));
    page = std::move(*again);
  }

  // Rebuild with the pair in its place.
  const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
  // Room for `n + 1` pairs covers a new key; when the key is found, the new pair takes the old
  // one's place and only `n` are pushed.
  LeafBuilder builder(mem_, allocated_pages_, n + 1, layout_.key_width, layout_.value_width);
  // Keeps the pairs in key order, which the search relies on. With keys a, c, e and a new b,
  // position is 1 and the pushes are a, b, c, e. With c given again, position is also 1 and
  // `found` skips the old c: a, new c, e.
  for (std::size_t i = 0; i < n; ++i) {
    if (i == position) {
      builder.push(key, value);
      if (found) continue;
    }
    const auto e = leaf.entry(i);
    if (!e) return tl::unexpected(damaged_page(number, "Pair " + std::to_string(i) + " lies outside the page"));
    builder.push(e->first, e->second);
  }
  // A key greater than all others has position `n`, which the loop does not reach, so it is
  // appended here.
  if (position == n) builder.push(key, value);

  PageNumber out_page = number;
  std::optional<InsertionSibling> sibling;
  std::optional<AccessGuardMut> guard;
  std::optional<AccessGuard> replaced;
  if (builder.should_split()) {
    auto split = builder.build_split();
    if (!split) return tl::unexpected(std::move(split.error()));
    // The left half's pair count tells where the new pair ended up. With 3 pairs on the left,
    // position 2 is pair 2 of the left page, while position 4 is pair 4 - 3 = 1 of the right page.
    const std::size_t d = LeafAccessor(split->left.memory(), layout_.key_width, layout_.value_width).num_pairs();
    // Copied before either half is moved into the guard, and because the sibling record outlives
    // both the builder and the split result.
    auto split_key = copy_of(split->split_key);
    out_page = split->left.get_page_number();
    const PageNumber right = split->right.get_page_number();
    if (position < d) {
      guard.emplace(slot_in(std::move(split->left), position, value.size(), layout_));
    } else {
      guard.emplace(slot_in(std::move(split->right), position - d, value.size(), layout_));
    }
    sibling = InsertionSibling{std::move(split_key), right, DEFERRED_CHECKSUM};
  } else {
    auto built = builder.build();
    if (!built) return tl::unexpected(std::move(built.error()));
    out_page = built->get_page_number();
    guard.emplace(slot_in(std::move(*built), position, value.size(), layout_));
  }

  if (found) {
    const auto range = leaf.value_range(position);
    OSKEL_ASSERT(range.has_value());  // every pair was read above
    // The replaced value stays readable through a guard made from the old page, so this guard is
    // created before the handle is given up. An uncommitted page is then freed directly; otherwise
    // its number is noted in `freed_pages_` and the guard takes over the handle.
    if (modify_uncommitted_ && uncommitted) {
      replaced = AccessGuard::with_arc_page(page, *range);
      { PageImpl released = std::move(page); }
      free_now(number);
    } else {
      freed_pages_.push_back(number);
      replaced = AccessGuard::with_page(std::move(page), *range);
    }
  } else {
    { PageImpl released = std::move(page); }
    conditional_free(number);
  }
  return InsertionResult{out_page, DEFERRED_CHECKSUM, std::move(sibling), std::move(*guard), std::move(replaced)};
}

// Lets the child insert first and then makes this page agree with the result. If the child did not
// split, only one slot changes and may be written in place; otherwise, or if the page cannot be
// edited, the branch is rebuilt and may itself split, passing a sibling further up.
tl::expected<InsertionResult, StorageError> MutateHelper::insert_branch(PageImpl page, Bytes key, Bytes value,
                                                                        std::size_t depth) {
  const PageNumber number = page.get_page_number();
  std::optional<ChildChoice> choice;
  std::optional<u128> child_checksum;
  std::size_t k = 0;
  {
    // Everything the recursion needs is read here and kept as values, so the accessor is not used
    // across a release of the page.
    const BranchAccessor branch(page.memory(), layout_.key_width);
    k = branch.num_keys();
    if (k == 0) return tl::unexpected(damaged_page(number, "Branch without keys"));
    choice = branch.child_for_key(key, layout_.compare);
    if (choice) child_checksum = branch.child_checksum(choice->index);
  }
  if (!choice || !child_checksum) return tl::unexpected(damaged_page(number, "A key or child lies outside the page"));
  auto child = read_tree_page(mem_, choice->page, page_store::PageHint::None);
  if (!child) return tl::unexpected(std::move(child.error()));
  auto r = insert_helper(std::move(*child), *child_checksum, key, value, depth + 1);
  if (!r) return tl::unexpected(std::move(r.error()));
  const std::size_t i = choice->index;

  // A split child needs an extra key and slot, which overwriting an existing slot cannot provide,
  // so only an unsplit child qualifies for the in-place path.
  if (!r->sibling && modify_uncommitted_ && mem_.uncommitted(number)) {
    { PageImpl released = std::move(page); }
    auto writable = writable_if_unshared(number);
    if (!writable) return tl::unexpected(std::move(writable.error()));
    if (*writable) {
      // Written even if the child kept its number: its contents changed, so the checksum stored
      // here must become the deferred one.
      BranchMutator(**writable).write_child_page(i, r->page, r->checksum);
      return InsertionResult{number, DEFERRED_CHECKSUM, std::nullopt, std::move(r->inserted_guard),
                             std::move(r->replaced_guard)};
    }
    auto again = read_tree_page(mem_, number, page_store::PageHint::None);
    if (!again) return tl::unexpected(std::move(again.error()));
    page = std::move(*again);
  }

  const BranchAccessor branch(page.memory(), layout_.key_width);
  // `i` and `k` were taken before the child was changed and the page may have been read again
  // since. A different key count would make the loop below mix up slots.
  if (branch.num_keys() != k) return tl::unexpected(damaged_page(number, "Branch changed while it was read"));
  // The page had `k + 1` children and a split of the child adds one, which gives `k + 2` at most.
  BranchBuilder builder(mem_, allocated_pages_, k + 2, layout_.key_width);
  auto push_changed = [&] {
    builder.push_child(r->page, r->checksum);
    if (r->sibling) {
      builder.push_key(r->sibling->split_key);
      builder.push_child(r->sibling->page, r->sibling->checksum);
    }
  };
  auto push_old_child = [&](std::size_t j) -> tl::expected<void, StorageError> {
    const auto p = branch.child_page(j);
    const auto c = branch.child_checksum(j);
    if (!p || !c) return tl::unexpected(damaged_page(number, "Child " + std::to_string(j) + " lies outside the page"));
    builder.push_child(*p, *c);
    return {};
  };
  // Rewrites the branch as child, key, child and so on, with the changed child in its place. For
  // children A, B, C with keys 10, 20 and a B that split at 15 into B1 and B2, `i` is 1 and the
  // result is A 10 B1 15 B2 20 C. Child 0 stands apart because it has no key before it.
  if (i == 0) {
    push_changed();
  } else if (auto ok = push_old_child(0); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  for (std::size_t j = 0; j < k; ++j) {
    const auto old_key = branch.key(j);
    if (!old_key) return tl::unexpected(damaged_page(number, "Key " + std::to_string(j) + " lies outside the page"));
    builder.push_key(*old_key);
    if (i == j + 1) {
      push_changed();
    } else if (auto ok = push_old_child(j + 1); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
  }

  PageNumber out_page = number;
  std::optional<InsertionSibling> sibling;
  if (builder.should_split()) {
    auto split = builder.build_split();
    if (!split) return tl::unexpected(std::move(split.error()));
    out_page = split->left.get_page_number();
    // The right half's number and the key are taken out as values, as the split result ends with
    // this block.
    sibling = InsertionSibling{copy_of(split->split_key), split->right.get_page_number(), DEFERRED_CHECKSUM};
  } else {
    auto built = builder.build();
    if (!built) return tl::unexpected(std::move(built.error()));
    out_page = built->get_page_number();
  }
  { PageImpl released = std::move(page); }
  // Comes after the rebuild has read the old page and after the handle is dropped, since the page
  // may be freed at once.
  conditional_free(number);
  return InsertionResult{out_page, DEFERRED_CHECKSUM, std::move(sibling), std::move(r->inserted_guard),
                         std::move(r->replaced_guard)};
}

// ---- in-place overwrite ----------------------------------------------------------

tl::expected<void, StorageError> MutateHelper::insert_inplace(Bytes key, Bytes value) {
  // Overwrites the value of an existing key without changing the shape of the tree. It asserts its
  // preconditions instead of reporting them: uncommitted pages may be modified, the tree is not
  // empty, the key exists, the new value is no longer than the old one, and the pages from root to
  // leaf are uncommitted.
  OSKEL_ASSERT(modify_uncommitted_);
  OSKEL_ASSERT_MSG(root_.has_value(), "Key not found (tree is empty)");
  auto page = read_tree_page(mem_, root_->root, page_store::PageHint::None);
  if (!page) return tl::unexpected(std::move(page.error()));
  auto r = insert_inplace_helper(std::move(*page), key, value, 0);
  if (!r) return r;
  // Root number and length stay the same; only the checksum has to change, because the root page
  // was written to.
  root_ = BtreeHeader{root_->root, DEFERRED_CHECKSUM, root_->length};
  return {};
}

// Descends to the leaf, writes there, and then defers the checksum of the visited child in each
// branch on the way back. No page gets a new number, so siblings and keys are not involved.
tl::expected<void, StorageError> MutateHelper::insert_inplace_helper(PageImpl page, Bytes key, Bytes value,
                                                                     std::size_t depth) {
  const PageNumber number = page.get_page_number();
  if (depth > MAX_TREE_DEPTH) return tl::unexpected(too_deep(number));
  OSKEL_ASSERT_MSG(mem_.uncommitted(number), "assertion failed: self.mem.uncommitted(page.get_page_number())");
  auto kind = page_kind(page);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  if (*kind == BRANCH) {
    const BranchAccessor branch(page.memory(), layout_.key_width);
    const auto choice = branch.child_for_key(key, layout_.compare);
    if (!choice) return tl::unexpected(damaged_page(number, "A key or child lies outside the page"));
    auto child = read_tree_page(mem_, choice->page, page_store::PageHint::None);
    if (!child) return tl::unexpected(std::move(child.error()));
    auto r = insert_inplace_helper(std::move(*child), key, value, depth + 1);
    if (!r) return r;
    { PageImpl released = std::move(page); }
    // The branch is edited only after the child has succeeded. The slot gets the same page number
    // again and only its checksum is replaced, since the one stored there no longer matches the
    // child.
    auto writable = mem_.get_page_mut(number);
    if (!writable) return tl::unexpected(std::move(writable.error()));
    BranchMutator(*writable).write_child_page(choice->index, choice->page, DEFERRED_CHECKSUM);
    return {};
  }
  const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
  const auto pos = leaf.position(key, layout_.compare);
  if (!pos) return tl::unexpected(damaged_page(number, "A key lies outside the page"));
  OSKEL_ASSERT_MSG(pos->found, "assertion failed: found");
  const auto range = leaf.value_range(pos->index);
  OSKEL_ASSERT(range.has_value());
  // The value may shrink but not grow, as this path neither tests the free space of the leaf nor
  // splits it.
  OSKEL_ASSERT_MSG(value.size() <= range->second - range->first, "assertion failed: value.len() <= old_len");
  { PageImpl released = std::move(page); }
  auto writable = mem_.get_page_mut(number);
  if (!writable) return tl::unexpected(std::move(writable.error()));
  LeafMutator(*writable, layout_.key_width, layout_.value_width).insert(pos->index, true, key, value);
  return {};
}

// ---- deletion -------------------------------------------------------------------

tl::expected<std::optional<AccessGuard>, StorageError> MutateHelper::remove(Bytes key) {
  // Removing from an empty tree is not an error and returns no guard. The same empty guard reports
  // a key that was not found in a tree with pairs, in which case the header written back below
  // equals the old one.
  if (!root_) return std::optional<AccessGuard>();
  const BtreeHeader header = *root_;
  auto page = read_tree_page(mem_, header.root, page_store::PageHint::None);
  if (!page) return tl::unexpected(std::move(page.error()));
  auto step = delete_helper(std::move(*page), header.checksum, key, 0);
  if (!step) return tl::unexpected(std::move(step.error()));
  auto& [result, guard] = *step;
  // A tree that held the key holds at least one pair: a stored length of 0
  // only comes from a damaged header and must not wrap.
  if (guard && header.length == 0) {
    return tl::unexpected(damaged_page(header.root, "Tree length 0 but a pair was removed from it"));
  }
  const std::uint64_t length = guard ? header.length - 1 : header.length;
  std::optional<BtreeHeader> next;
  // Each state a subtree can end in has its own meaning at the root, where there is no neighbour
  // to merge with. A small root is simply accepted, and no page at all means the tree is now
  // empty.
  if (auto* s = std::get_if<DeletionResult::Subtree>(&result.kind)) {
    next = BtreeHeader{s->page, s->checksum, length};
  } else if (std::holds_alternative<DeletionResult::DeletedLeaf>(result.kind)) {
    next = std::nullopt;
  } else if (auto* partial = std::get_if<DeletionResult::PartialLeaf>(&result.kind)) {
    const LeafAccessor leaf(partial->page.memory(), layout_.key_width, layout_.value_width);
    // A partial leaf has not been written yet: the state names the old page and the pair to leave
    // out. As it has no sibling here, it is built alone, however small it becomes.
    LeafBuilder builder(mem_, allocated_pages_, leaf.num_pairs() - 1, layout_.key_width, layout_.value_width);
    if (auto ok = builder.push_all_except(leaf, partial->index, partial->page.get_page_number()); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    auto built = builder.build();
    if (!built) return tl::unexpected(std::move(built.error()));
    // When the root is a leaf, its pair count and the stored length must agree. A leaf with 5
    // pairs leaves 4, so the header must have said 5.
    if (length != leaf.num_pairs() - 1) {
      return tl::unexpected(damaged_page(header.root, "Tree length " + std::to_string(header.length) +
                                                          " disagrees with its root leaf"));
    }
    next = BtreeHeader{built->get_page_number(), DEFERRED_CHECKSUM, length};
  } else if (auto* pb = std::get_if<DeletionResult::PartialBranch>(&result.kind)) {
    // The undersized branch is already a finished page, so its number can be used as the root
    // directly.
    next = BtreeHeader{pb->page, pb->checksum, length};
  } else {
    const auto& db = std::get<DeletionResult::DeletedBranch>(result.kind);
    // Only one child was left, and a branch needs at least one key. That child becomes the root
    // and the tree loses a level.
    next = BtreeHeader{db.page, db.checksum, length};
  }
  root_ = next;
  return std::move(guard);
}

// Same depth bound and choice by type byte as for insertion. An empty guard in the returned step
// means that the key was not found and that the pages below are unchanged.
tl::expected<MutateHelper::DeleteStep, StorageError> MutateHelper::delete_helper(PageImpl page, u128 checksum,
                                                                                 Bytes key, std::size_t depth) {
  if (depth > MAX_TREE_DEPTH) return tl::unexpected(too_deep(page.get_page_number()));
  auto kind = page_kind(page);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  if (*kind == LEAF) return delete_leaf(std::move(page), checksum, key);
  return delete_branch(std::move(page), checksum, key, depth);
}

// Removes one pair and picks the outcome by the bytes that remain. With a page size of 4096 the
// limits are 2048 and 1365: 2100 bytes left are edited in place if the page is owned, 1800 are
// rebuilt as a new leaf, and 1000 are left to the parent to merge with a neighbour.
tl::expected<MutateHelper::DeleteStep, StorageError> MutateHelper::delete_leaf(PageImpl page, u128 checksum,
                                                                               Bytes key) {
  const PageNumber number = page.get_page_number();
  const LeafAccessor leaf(page.memory(), layout_.key_width, layout_.value_width);
  const auto pos = leaf.position(key, layout_.compare);
  if (!pos) return tl::unexpected(damaged_page(number, "A key lies outside the page"));
  // Number and checksum go back as they came in, so a parent that sees no guard can leave its own
  // page alone as well.
  if (!pos->found) return DeleteStep{DeletionResult{DeletionResult::Subtree{number, checksum}}, std::nullopt};
  const std::size_t n = leaf.num_pairs();
  const std::size_t i = pos->index;
  const auto all = leaf.length_of_pairs(0, n);
  const auto one = leaf.length_of_pairs(i, i + 1);
  const auto range = leaf.value_range(i);
  // The last test keeps `*all - *one` from wrapping when the stored offsets are damaged.
  if (!all || !one || !range || *one > *all) {
    return tl::unexpected(damaged_page(number, "Pair " + std::to_string(i) + " lies outside the page"));
  }
  // The size the leaf would have without the pair: one pair fewer and its bytes subtracted. The
  // two flags say whether keys and values lack a fixed width.
  const std::size_t required =
      leaf_required_bytes(n - 1, !layout_.key_width, !layout_.value_width, *all - *one, 0);
  const std::size_t page_size = mem_.get_page_size();
  const bool owned = modify_uncommitted_ && mem_.uncommitted(number);

  // The higher limit of half a page applies only to editing in place. A lone pair is excluded
  // because a leaf without pairs is not a valid page.
  if (owned && n != 1 && required >= page_size / 2) {
    // The removed value is copied out before the pair leaves the page.
    auto removed = AccessGuard::with_owned_bytes(
        copy_of(page.memory().subspan(range->first, range->second - range->first)));
    PageImpl held = std::move(page);
    {
      PageImpl released = std::move(held);
    }
    auto writable = writable_if_unshared(number);
    if (!writable) return tl::unexpected(std::move(writable.error()));
    if (*writable) {
      LeafMutator(**writable, layout_.key_width, layout_.value_width).remove(i);
      return DeleteStep{DeletionResult{DeletionResult::Subtree{number, DEFERRED_CHECKSUM}}, std::move(removed)};
    }
    auto again = read_tree_page(mem_, number, page_store::PageHint::None);
    if (!again) return tl::unexpected(std::move(again.error()));
    page = std::move(*again);
  }

  // A new accessor is needed because the page may have been read again above. The size and index
  // computed earlier hold only if the pair count is still the same.
  const LeafAccessor current(page.memory(), layout_.key_width, layout_.value_width);
  if (current.num_pairs() != n) return tl::unexpected(damaged_page(number, "Leaf changed while it was read"));
  DeletionResult result{DeletionResult::DeletedLeaf{}};
  if (n == 1) {
    result.kind = DeletionResult::DeletedLeaf{};
  } else if (required < page_size / 3) {
    // The result gets its own `PageImpl`, since the parent copies the remaining pairs later, when
    // it has chosen the neighbour to put them with.
    result.kind = DeletionResult::PartialLeaf{page, i};
  } else {
    LeafBuilder builder(mem_, allocated_pages_, n - 1, layout_.key_width, layout_.value_width);
    if (auto ok = builder.push_all_except(current, i, number); !ok) return tl::unexpected(std::move(ok.error()));
    auto built = builder.build();
    if (!built) return tl::unexpected(std::move(built.error()));
    result.kind = DeletionResult::Subtree{built->get_page_number(), DEFERRED_CHECKSUM};
  }

  std::optional<AccessGuard> guard;
  // The removed value is handed out as a guard on the old page, so that guard is made before the
  // page is given up. As in `insert_leaf`, an owned page is freed directly and another one is only
  // noted.
  if (owned) {
    guard = AccessGuard::with_arc_page(page, *range);
    { PageImpl released = std::move(page); }
    free_now(number);
  } else {
    freed_pages_.push_back(number);
    guard = AccessGuard::with_page(std::move(page), *range);
  }
  return DeleteStep{std::move(result), std::move(guard)};
}

// Turns the children collected for a shrunken branch into one of three states for the level above.
// The builder must hold at least one child.
tl::expected<DeletionResult, StorageError> MutateHelper::finalize_branch_builder(BranchBuilder& builder) {
  OSKEL_ASSERT(builder.num_children() > 0);
  // No page is built for a single child, because a branch without keys would be rejected by
  // `page_kind`. The child is passed up for the parent to hang elsewhere.
  if (builder.num_children() == 1) {
    const auto& only = builder.child(0);
    return DeletionResult{DeletionResult::DeletedBranch{only.first, only.second}};
  }
  auto built = builder.build();
  if (!built) return tl::unexpected(std::move(built.error()));
  const auto total = BranchAccessor(built->memory(), layout_.key_width).total_length();
  OSKEL_ASSERT(total.has_value());
  const PageNumber page = built->get_page_number();
  // Unlike a partial leaf, a partial branch has already been built. Whoever merges it has to free
  // that page again.
  if (*total < mem_.get_page_size() / 3) return DeletionResult{DeletionResult::PartialBranch{page, DEFERRED_CHECKSUM}};
  return DeletionResult{DeletionResult::Subtree{page, DEFERRED_CHECKSUM}};
}

// Removes the key from one child and repairs this branch according to the child's state: update
// its slot, drop it, or merge what is left of it with a neighbour. This branch may then fall below
// the limit itself, and `finalize_branch_builder` tells the level above.
tl::expected<MutateHelper::DeleteStep, StorageError> MutateHelper::delete_branch(PageImpl page, u128 checksum,
                                                                                 Bytes key, std::size_t depth) {
  const PageNumber number = page.get_page_number();
  std::size_t k = 0;
  std::optional<ChildChoice> choice;
  std::optional<u128> child_checksum;
  {
    const BranchAccessor branch(page.memory(), layout_.key_width);
    k = branch.num_keys();
    if (k == 0) return tl::unexpected(damaged_page(number, "Branch without keys"));
    choice = branch.child_for_key(key, layout_.compare);
    if (choice) child_checksum = branch.child_checksum(choice->index);
  }
  if (!choice || !child_checksum) return tl::unexpected(damaged_page(number, "A key or child lies outside the page"));
  auto child = read_tree_page(mem_, choice->page, page_store::PageHint::None);
  if (!child) return tl::unexpected(std::move(child.error()));
  // Read before the child is moved into the recursion, and used further down to check that both
  // merge partners are of the same kind.
  const std::uint8_t child_kind = child->memory()[0];
  auto step = delete_helper(std::move(*child), *child_checksum, key, depth + 1);
  if (!step) return tl::unexpected(std::move(step.error()));
  auto& [child_result, guard] = *step;
  if (!guard) return DeleteStep{DeletionResult{DeletionResult::Subtree{number, checksum}}, std::nullopt};
  const std::size_t c = choice->index;

  if (auto* s = std::get_if<DeletionResult::Subtree>(&child_result.kind)) {
    // The child still stands on its own, so keys and child count stay the same and only slot `c`
    // is rewritten, in place if possible and otherwise in a copy.
    if (modify_uncommitted_ && mem_.uncommitted(number)) {
      { PageImpl released = std::move(page); }
      auto writable = writable_if_unshared(number);
      if (!writable) return tl::unexpected(std::move(writable.error()));
      if (*writable) {
        BranchMutator(**writable).write_child_page(c, s->page, s->checksum);
        return DeleteStep{DeletionResult{DeletionResult::Subtree{number, DEFERRED_CHECKSUM}}, std::move(guard)};
      }
      auto again = read_tree_page(mem_, number, page_store::PageHint::None);
      if (!again) return tl::unexpected(std::move(again.error()));
      page = std::move(*again);
    }
    const BranchAccessor branch(page.memory(), layout_.key_width);
    BranchBuilder builder(mem_, allocated_pages_, k + 1, layout_.key_width);
    if (auto ok = builder.push_all(branch, number); !ok) return tl::unexpected(std::move(ok.error()));
    builder.replace_child(c, s->page, s->checksum);
    auto built = builder.build();
    if (!built) return tl::unexpected(std::move(built.error()));
    const PageNumber new_page = built->get_page_number();
    { PageImpl released = std::move(page); }
    conditional_free(number);
    return DeleteStep{DeletionResult{DeletionResult::Subtree{new_page, DEFERRED_CHECKSUM}}, std::move(guard)};
  }

  const BranchAccessor branch(page.memory(), layout_.key_width);
  const auto bad_slot = [&](std::size_t j) {
    return tl::unexpected(damaged_page(number, "Child or key " + std::to_string(j) + " lies outside the page"));
  };
  BranchBuilder builder(mem_, allocated_pages_, k + 1, layout_.key_width);
  std::vector<PageNumber> to_free;  // in the order they are released, this branch last

  // The child is gone, so its slot and one key next to it are left out.
  if (std::holds_alternative<DeletionResult::DeletedLeaf>(child_result.kind)) {
    for (std::size_t j = 0; j <= k; ++j) {
      if (j == c) continue;
      const auto p = branch.child_page(j);
      const auto cs = branch.child_checksum(j);
      if (!p || !cs) return bad_slot(j);
      builder.push_child(*p, *cs);
    }
    for (std::size_t j = 0; j < k; ++j) {
      // Dropping child `c` removes the key to its right, or the last key if `c` was the last
      // child. With children A, B, C and keys 10, 20, losing B gives A 10 C, and losing C gives A
      // 10 B. With `k` equal to 1 no key remains, and the single child is passed up.
      if (c < k ? j == c : j == k - 1) continue;
      const auto key_j = branch.key(j);
      if (!key_j) return bad_slot(j);
      builder.push_key(*key_j);
    }
    auto result = finalize_branch_builder(builder);
    if (!result) return tl::unexpected(std::move(result.error()));
    { PageImpl released = std::move(page); }
    conditional_free(number);
    return DeleteStep{std::move(*result), std::move(guard)};
  }

  // Merge child c with its neighbour m: the first child with its right one,
  // every other child with its left one. K(l) separates the two.
  const std::size_t m = c > 0 ? c - 1 : 1;
  // `l` is the left one of the two slots and also the index of the key between them; `r` is the
  // right one. For `c` = 2 this gives `m` = 1, `l` = 1, `r` = 2; for `c` = 0 it gives `m` = 1, `l`
  // = 0, `r` = 1. Slot 1 exists because `k` is at least 1.
  const std::size_t l = c < m ? c : m;
  const std::size_t r = l + 1;
  const auto sibling_number = branch.child_page(m);
  const auto separator = branch.key(l);
  if (!sibling_number || !separator) return bad_slot(m);

  std::optional<PageImpl> partial_branch;
  // The state carries only the page number, so the branch just built is read back for its
  // contents. A lone child from `DeletedBranch` has no branch page to read.
  if (auto* pb = std::get_if<DeletionResult::PartialBranch>(&child_result.kind)) {
    auto p = read_tree_page(mem_, pb->page, page_store::PageHint::None);
    if (!p) return tl::unexpected(std::move(p.error()));
    partial_branch = std::move(*p);
  }
  auto sibling = read_tree_page(mem_, *sibling_number, page_store::PageHint::None);
  if (!sibling) return tl::unexpected(std::move(sibling.error()));
  // Leaves may only be merged with leaves and branches with branches. A mismatch means that
  // subtrees of this branch differ in height or that a page is damaged.
  const std::uint8_t expected_kind =
      std::holds_alternative<DeletionResult::PartialLeaf>(child_result.kind) ? LEAF : BRANCH;
  if (sibling->memory()[0] != expected_kind || child_kind != expected_kind) {
    return tl::unexpected(damaged_page(*sibling_number, "Sibling of another kind than its neighbour"));
  }

  // The merged page (or its two halves after a split), entered at slot m.
  std::optional<PageNumber> merged;
  std::optional<SplitPages> halves;
  std::vector<std::uint8_t> split_key;
  bool single_pair_exception = false;

  if (auto* partial = std::get_if<DeletionResult::PartialLeaf>(&child_result.kind)) {
    const LeafAccessor old_leaf(partial->page.memory(), layout_.key_width, layout_.value_width);
    const LeafAccessor sib(sibling->memory(), layout_.key_width, layout_.value_width);
    const auto sib_len = sib.total_length();
    if (sib.num_pairs() == 1 && sib_len && *sib_len >= mem_.get_page_size()) {
      // A lone pair of at least a page is not copied: the partial leaf is rebuilt alone.
      single_pair_exception = true;
      // At least one pair remains here, since a leaf that lost its only pair is reported as
      // deleted and not as partial.
      LeafBuilder lb(mem_, allocated_pages_, old_leaf.num_pairs() - 1, layout_.key_width, layout_.value_width);
      if (auto ok = lb.push_all_except(old_leaf, partial->index, partial->page.get_page_number()); !ok) {
        return tl::unexpected(std::move(ok.error()));
      }
      auto built = lb.build();
      if (!built) return tl::unexpected(std::move(built.error()));
      if (auto ok = builder.push_all(branch, number); !ok) return tl::unexpected(std::move(ok.error()));
      // Both children stay, so the keys of this branch remain valid and only slot `c` gets a new
      // page. The sibling is still in use and must not be freed below.
      builder.replace_child(c, built->get_page_number(), DEFERRED_CHECKSUM);
    } else {
      LeafBuilder lb(mem_, allocated_pages_, old_leaf.num_pairs() - 1 + sib.num_pairs(), layout_.key_width,
                     layout_.value_width);
      auto push_sibling = [&]() -> tl::expected<void, StorageError> {
        return lb.push_all_except(sib, std::nullopt, *sibling_number);
      };
      auto push_partial = [&]() -> tl::expected<void, StorageError> {
        return lb.push_all_except(old_leaf, partial->index, partial->page.get_page_number());
      };
      // The left page's pairs go first to keep the merged leaf in key order. `c < m` holds only
      // for the first child, whose neighbour is on its right.
      auto first = c < m ? push_partial() : push_sibling();
      if (!first) return tl::unexpected(std::move(first.error()));
      auto second = c < m ? push_sibling() : push_partial();
      if (!second) return tl::unexpected(std::move(second.error()));
      // The two together may still be too large for one page. Their pairs are then spread over two
      // new pages and this branch keeps its number of children.
      if (lb.should_split()) {
        auto split = lb.build_split();
        if (!split) return tl::unexpected(std::move(split.error()));
        // Copied because the key is pushed into the parent after `lb` and the local split result
        // are gone.
        split_key.assign(split->split_key.begin(), split->split_key.end());
        halves.emplace(std::move(*split));
      } else {
        auto built = lb.build();
        if (!built) return tl::unexpected(std::move(built.error()));
        merged = built->get_page_number();
      }
    }
  } else {
    const BranchAccessor sib(sibling->memory(), layout_.key_width);
    // Room for the children of both sides. A sibling with 3 keys has 4 children, and with one lone
    // child that makes 3 + 2 = 5; with a partial branch of 2 keys, which has 3 children, it makes
    // 3 + 2 + 2 = 7.
    BranchBuilder bb(mem_, allocated_pages_, sib.num_keys() + 2 + (partial_branch ? BranchAccessor(partial_branch->memory(), layout_.key_width).num_keys() : 0),
                     layout_.key_width);
    auto push_changed = [&]() -> tl::expected<void, StorageError> {
      if (partial_branch) {
        return bb.push_all(BranchAccessor(partial_branch->memory(), layout_.key_width),
                           partial_branch->get_page_number());
      }
      const auto& lone = std::get<DeletionResult::DeletedBranch>(child_result.kind);
      bb.push_child(lone.page, lone.checksum);
      return {};
    };
    auto first = c < m ? push_changed() : bb.push_all(sib, *sibling_number);
    if (!first) return tl::unexpected(std::move(first.error()));
    // The key that separated the two pages in this branch moves down between their children, which
    // a merge of leaves does not need as the pairs bring their own keys. Left children A 10 B,
    // separator 20 and a lone C give A 10 B 20 C.
    bb.push_key(*separator);
    auto second = c < m ? bb.push_all(sib, *sibling_number) : push_changed();
    if (!second) return tl::unexpected(std::move(second.error()));
    if (bb.should_split()) {
      auto split = bb.build_split();
      if (!split) return tl::unexpected(std::move(split.error()));
      split_key.assign(split->split_key.begin(), split->split_key.end());
      halves.emplace(std::move(*split));
    } else {
      auto built = bb.build();
      if (!built) return tl::unexpected(std::move(built.error()));
      merged = built->get_page_number();
    }
  }

  if (!single_pair_exception) {
    // Writes this branch again with the merged page in slot `m` and without slot `c`. For children
    // A, B, C, D with keys 10, 20, 30 and `c` = 2, `m` is 1: A 10, then the merged BC, then key
    // `r` = 30, then D. Key `l` = 20 is not copied. After a split, the new split key stands in its
    // place between the two halves.
    for (std::size_t i = 0; i <= k; ++i) {
      if (i == c) continue;
      if (i != m) {
        const auto p = branch.child_page(i);
        const auto cs = branch.child_checksum(i);
        if (!p || !cs) return bad_slot(i);
        builder.push_child(*p, *cs);
        if (i < k) {
          const auto key_i = branch.key(i);
          if (!key_i) return bad_slot(i);
          builder.push_key(*key_i);
        }
        continue;
      }
      if (halves) {
        builder.push_child(halves->left.get_page_number(), DEFERRED_CHECKSUM);
        builder.push_key(split_key);
        builder.push_child(halves->right.get_page_number(), DEFERRED_CHECKSUM);
      } else {
        builder.push_child(*merged, DEFERRED_CHECKSUM);
      }
      // The key after the merged pair is the one to the right of slot `r`. There is none if `r`
      // was the last child.
      if (r < k) {
        const auto key_r = branch.key(r);
        if (!key_r) return bad_slot(r);
        builder.push_key(*key_r);
      }
    }
  }
  // Built while this branch and the sibling are still held, because the keys pushed above were
  // read from the old page.
  auto result = finalize_branch_builder(builder);
  if (!result) return tl::unexpected(std::move(result.error()));

  // Collects the pages whose contents now live elsewhere: the sibling, unless it was kept; the
  // small branch built one level down, if there was one; and this branch. The old leaf is not in
  // the list because `delete_leaf` has already released it.
  if (!single_pair_exception) to_free.push_back(*sibling_number);
  if (partial_branch) to_free.push_back(partial_branch->get_page_number());
  to_free.push_back(number);
  halves.reset();
  partial_branch.reset();
  { PageImpl released = std::move(*sibling); }
  { PageImpl released = std::move(page); }
  // Runs after the local handles to these pages are dropped, since an uncommitted page may be
  // freed immediately.
  for (const PageNumber p : to_free) conditional_free(p);
  return DeleteStep{std::move(*result), std::move(guard)};
}

}  // namespace oskel::tree_store
