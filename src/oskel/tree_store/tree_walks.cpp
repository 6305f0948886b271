/*
 * Walks one tree's pages with an explicit stack instead of recursion, so the depth of a damaged
 * tree costs heap and not call stack. The read-only walks handle a page before its children, and
 * push children last to first so that they are taken in key order. Checksum finalisation and
 * relocation work bottom up: a page stays on the stack as a frame until its children are done,
 * because its entries record what became of them. Relocation leaves deferred checksums behind, so
 * finalisation has to run after it, as it does after a change to uncommitted leaves.
 */
#include "oskel/tree_store/tree_walks.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/branch_accessor.hpp"
#include "oskel/tree_store/btree_mutator.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_checksum.hpp"
#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/page_mutators.hpp"

namespace oskel::tree_store {

using page_store::PageNumber;
using page_store::TransactionalMemory;

namespace {

using Seen = std::unordered_set<PageNumber>;

// Each walk passes every page it takes up through here with a set of its own. In a sound tree a
// page has one parent, so a second insert of the same number means a loop or a shared child;
// without this check a loop would keep the walk going for ever.
tl::expected<void, StorageError> first_visit(Seen& seen, PageNumber page) {
  if (!seen.insert(page).second) return tl::unexpected(damaged_page(page, "Page reached twice in one tree"));
  return {};
}

// `std::to_string` promotes the byte to int, so the message shows its number and not a character.
StorageError unknown_kind(PageNumber page, std::uint8_t kind) {
  return damaged_page(page, "Unknown page type " + std::to_string(kind));
}

//! Children of a branch, first child first.
tl::expected<std::vector<std::pair<PageNumber, u128>>, StorageError> children_of(PageNumber page, Bytes bytes,
                                                                                 std::optional<std::size_t> key_width) {
  const BranchAccessor branch(bytes, key_width);
  std::vector<std::pair<PageNumber, u128>> out;
  out.reserve(branch.num_keys() + 1);
  // A branch of n keys has n + 1 children, hence the `<=`: with 3 keys, i runs from 0 to 3. One
  // unreadable entry fails the whole branch, so callers never work from a partial list.
  for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
    const auto child = branch.child_page(i);
    const auto checksum = branch.child_checksum(i);
    if (!child || !checksum) return tl::unexpected(damaged_page(page, "Child " + std::to_string(i) + " out of range"));
    out.emplace_back(*child, *checksum);
  }
  return out;
}

}  // namespace

// Copies the path, so siblings waiting on a walk's stack each own theirs and the parent's stays
// unchanged.
PagePath PagePath::extended(PageNumber child) const {
  PagePath out = *this;
  out.path_.push_back(child);
  return out;
}

// Appends the other path after this one, root first: [1, 2] with [5, 6] gives [1, 2, 5, 6].
// Neither operand changes, and no check is made that the two really join.
PagePath PagePath::concatenated(const PagePath& other) const {
  PagePath out = *this;
  out.path_.insert(out.path_.end(), other.path_.begin(), other.path_.end());
  return out;
}

PageNumber PagePath::current_page() const {
  OSKEL_ASSERT(!path_.empty());
  return path_.back();
}

// The pages above the current one, root first; empty when the path holds just the root. The span
// points into this object, so it must not outlive the path.
std::span<const PageNumber> PagePath::parents() const {
  OSKEL_ASSERT(!path_.empty());
  return std::span<const PageNumber>(path_).first(path_.size() - 1);
}

// The visitor gets the path before the page itself is read, so it also hears of a page that then
// proves unreadable. An error from the visitor or from a read ends the walk at once; an empty tree
// succeeds without a call.
tl::expected<void, StorageError> UntypedBtree::visit_all_pages(const PageVisitor& visitor) const {
  const auto& root = root_;
  auto& mem = mem_;
  const auto key_width = key_width_;
  if (!root) return {};
  Seen seen;
  std::vector<PagePath> stack{PagePath::for_root(root->root)};
  while (!stack.empty()) {
    const PagePath path = std::move(stack.back());
    stack.pop_back();
    const PageNumber number = path.current_page();
    if (auto fresh = first_visit(seen, number); !fresh) return fresh;
    if (auto visited = visitor(path); !visited) return visited;
    auto page = read_tree_page(mem, number, page_store::PageHint::None);
    if (!page) return tl::unexpected(std::move(page.error()));
    const std::uint8_t kind = page->memory()[0];
    if (kind == LEAF) continue;
    if (kind != BRANCH) return tl::unexpected(unknown_kind(number, kind));
    auto children = children_of(number, page->memory(), key_width);
    if (!children) return tl::unexpected(std::move(children.error()));
    // The stack gives back the last push first: children c0, c1, c2 go on as c2, c1, c0, so c0 and
    // all below it are visited before c1.
    for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(path.extended(it->first));
  }
  return {};
}

// A committed root is taken to mean that nothing below it changed, so the header is answered as it
// stands. Otherwise just the uncommitted pages are opened. For a root with a committed child 0 and
// an uncommitted leaf 1, the leaf's checksum is computed first, kept as update (1, sum) in the
// root's frame, written into the root, and only then is the root's own checksum taken.
tl::expected<std::optional<BtreeHeader>, StorageError> UntypedBtreeMut::finalize_dirty_checksums() {
  const std::optional<BtreeHeader> root = root_;
  auto& mem = mem_;
  const auto key_width = key_width_;
  const auto value_width = value_width_;
  if (!root || !mem.uncommitted(root->root)) return root;

  struct Frame {
    page_store::PageMut page;
    std::size_t index_in_parent = 0;
    std::vector<std::pair<PageNumber, u128>> children;  // empty for a leaf
    std::size_t next = 0;
    std::vector<std::pair<std::size_t, u128>> updates;  // child index, new checksum
  };
  Seen seen;
  std::vector<Frame> stack;

  // Opens an uncommitted page and puts it on the stack.
  auto enter = [&](PageNumber number, std::size_t index_in_parent) -> tl::expected<void, StorageError> {
    // Pages are opened for writing here, which must never happen to a committed page; the callers
    // test each number before entering it.
    OSKEL_ASSERT_MSG(mem.uncommitted(number), "assertion failed: self.mem.uncommitted(page_number)");
    if (auto fresh = first_visit(seen, number); !fresh) return fresh;
    // The number may come from a damaged branch entry, so its order is checked before the page is
    // asked for.
    if (number.page_order > page_store::MAX_PAGE_ORDER) {
      return tl::unexpected(damaged_page(number, "Page order out of range"));
    }
    auto page = mem.get_page_mut(number);
    if (!page) return tl::unexpected(std::move(page.error()));
    // The kind byte is read next, so the page must be known to hold at least its header.
    if (page->memory().size() < PAGE_HEADER_SIZE) {
      return tl::unexpected(damaged_page(number, "Page shorter than its header"));
    }
    Frame frame{std::move(*page), index_in_parent, {}, 0, {}};
    const std::uint8_t kind = frame.page.memory()[0];
    if (kind == BRANCH) {
      auto children = children_of(number, frame.page.memory(), key_width);
      if (!children) return tl::unexpected(std::move(children.error()));
      frame.children = std::move(*children);
    } else if (kind != LEAF) {
      return tl::unexpected(unknown_kind(number, kind));
    }
    stack.push_back(std::move(frame));
    return {};
  };

  // The root has no parent; its index 0 is a placeholder that is never used, since the stack is
  // empty once the root is popped.
  if (auto entered = enter(root->root, 0); !entered) return tl::unexpected(std::move(entered.error()));
  u128 root_checksum = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const PageNumber number = top.page.get_page_number();
    const bool leaf = top.page.memory()[0] == LEAF;
    if (!leaf && top.next < top.children.size()) {
      // The position is advanced before `enter`, because `enter` pushes a frame and may reallocate
      // the stack, which leaves `top` dangling. For the same reason the loop restarts straight
      // after it.
      const std::size_t i = top.next++;
      const PageNumber child = top.children[i].first;
      if (!mem.uncommitted(child)) continue;  // committed: its entry is already final
      if (auto entered = enter(child, i); !entered) return tl::unexpected(std::move(entered.error()));
      continue;
    }
    tl::expected<u128, StorageError> checksum;
    if (leaf) {
      checksum = leaf_checksum(number, top.page.memory(), key_width, value_width);
    } else {
      BranchMutator mutator(top.page);
      // The child checksums must be in the page before its own is computed, or the result would
      // cover the old entries. The child page numbers are written back unchanged.
      for (const auto& [i, sum] : top.updates) mutator.write_child_page(i, top.children[i].first, sum);
      checksum = branch_checksum(number, top.page.memory(), key_width);
    }
    if (!checksum) return tl::unexpected(std::move(checksum.error()));
    // Copied out first, as popping destroys the frame `top` refers to.
    const std::size_t index = top.index_in_parent;
    stack.pop_back();
    if (stack.empty()) {
      root_checksum = *checksum;
    } else {
      stack.back().updates.emplace_back(index, *checksum);
    }
  }
  // The header is replaced only after the whole walk has succeeded; an earlier error leaves
  // `root_` as it was. The page number and length carry over, and only the checksum is new.
  root_ = BtreeHeader{root->root, root_checksum, root->length};
  return root_;
}

// Hands each uncommitted leaf, writable, to the visitor in key order. Neither the checksums in the
// branches nor the root header are updated here, so a visitor that changes bytes relies on
// `finalize_dirty_checksums` running afterwards.
tl::expected<void, StorageError> UntypedBtreeMut::dirty_leaf_visitor(const DirtyLeafVisitor& visitor) const {
  const auto& root = root_;
  auto& mem = mem_;
  const auto key_width = key_width_;
  if (!root || !mem.uncommitted(root->root)) return {};
  Seen seen;
  std::vector<PageNumber> stack{root->root};
  while (!stack.empty()) {
    const PageNumber number = stack.back();
    stack.pop_back();
    OSKEL_ASSERT_MSG(mem.uncommitted(number), "assertion failed: self.mem.uncommitted(page_number)");
    if (auto fresh = first_visit(seen, number); !fresh) return fresh;
    if (number.page_order > page_store::MAX_PAGE_ORDER) {
      return tl::unexpected(damaged_page(number, "Page order out of range"));
    }
    auto page = mem.get_page_mut(number);
    if (!page) return tl::unexpected(std::move(page.error()));
    if (page->memory().size() < PAGE_HEADER_SIZE) {
      return tl::unexpected(damaged_page(number, "Page shorter than its header"));
    }
    const std::uint8_t kind = page->memory()[0];
    if (kind == LEAF) {
      // The page handle is moved into the visitor, so this walk no longer holds the leaf and must
      // not touch it again.
      if (auto visited = visitor(std::move(*page)); !visited) return visited;
      continue;
    }
    if (kind != BRANCH) return tl::unexpected(unknown_kind(number, kind));
    auto children = children_of(number, page->memory(), key_width);
    if (!children) return tl::unexpected(std::move(children.error()));
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      // Committed children are skipped with everything below them, which also keeps the assertion
      // on popped pages true.
      if (mem.uncommitted(it->first)) stack.push_back(it->first);
    }
  }
  return {};
}

// Each page is compared with the checksum its parent records for it, and the root with the one in
// the header. A mismatch, an unknown kind or unreadable child entries answer false, whereas a
// failed page read or a page reached twice is an error. An empty tree answers true.
tl::expected<bool, StorageError> RawBtree::verify_checksum() const {
  const auto& root = root_;
  auto& mem = mem_;
  const auto key_width = key_width_;
  const auto value_width = value_width_;
  if (!root) return true;
  Seen seen;
  std::vector<std::pair<PageNumber, u128>> stack{{root->root, root->checksum}};
  while (!stack.empty()) {
    const auto [number, expected] = stack.back();
    stack.pop_back();
    if (auto fresh = first_visit(seen, number); !fresh) return tl::unexpected(std::move(fresh.error()));
    auto page = read_tree_page(mem, number, page_store::PageHint::None);
    if (!page) return tl::unexpected(std::move(page.error()));
    const Bytes bytes = page->memory();
    const std::uint8_t kind = bytes[0];
    if (kind == LEAF) {
      const auto checksum = leaf_checksum(number, bytes, key_width, value_width);
      // A leaf too damaged for a checksum to be computed counts as a mismatch, not as an error.
      if (!checksum || *checksum != expected) return false;
    } else if (kind == BRANCH) {
      const auto checksum = branch_checksum(number, bytes, key_width);
      if (!checksum || *checksum != expected) return false;
      // Child entries are followed only once the branch holding them has matched its own checksum.
      auto children = children_of(number, bytes, key_width);
      if (!children) return false;
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(*it);
    } else {
      return false;
    }
  }
  return true;
}

tl::expected<TreeStats, StorageError> btree_stats(std::optional<PageNumber> root, TransactionalMemory& mem,
                                                  std::optional<std::size_t> key_width,
                                                  std::optional<std::size_t> value_width) {
  TreeStats stats;
  if (!root) return stats;
  Seen seen;
  // Depth counts from 1 at the root, so a tree of a single leaf has height 1. Only leaves raise
  // the height, and the deepest one sets it.
  std::vector<std::pair<PageNumber, std::uint32_t>> stack{{*root, 1}};
  while (!stack.empty()) {
    const auto [number, depth] = stack.back();
    stack.pop_back();
    if (auto fresh = first_visit(seen, number); !fresh) return tl::unexpected(std::move(fresh.error()));
    auto page = read_tree_page(mem, number, page_store::PageHint::None);
    if (!page) return tl::unexpected(std::move(page.error()));
    const Bytes bytes = page->memory();
    const std::uint8_t kind = bytes[0];
    if (kind == LEAF) {
      const LeafAccessor leaf(bytes, key_width, value_width);
      const std::size_t n = leaf.num_pairs();
      const auto used = n == 0 ? std::nullopt : leaf.total_length();
      const auto pairs = n == 0 ? std::nullopt : leaf.length_of_pairs(0, n);
      // These bounds, pairs <= used <= page size, keep the unsigned subtractions below from
      // wrapping. A leaf without pairs is refused too. For a 4096-byte page with 1000 bytes used,
      // 900 of them pairs, the leaf adds 900 stored, 100 overhead and 3096 spare.
      if (!used || !pairs || *used > bytes.size() || *pairs > *used) {
        return tl::unexpected(damaged_page(number, "Leaf too short for the pairs it counts"));
      }
      stats.leaf_page_count += 1;
      stats.stored_pair_bytes += *pairs;
      stats.overhead_bytes += *used - *pairs;
      stats.spare_bytes += bytes.size() - *used;
      if (depth > stats.height) stats.height = depth;
    } else if (kind == BRANCH) {
      const BranchAccessor branch(bytes, key_width);
      const auto used = branch.num_keys() == 0 ? std::nullopt : branch.total_length();
      if (!used || *used > bytes.size()) {
        return tl::unexpected(damaged_page(number, "Branch too short for the keys it counts"));
      }
      auto children = children_of(number, bytes, key_width);
      if (!children) return tl::unexpected(std::move(children.error()));
      stats.branch_page_count += 1;
      // A branch stores no pairs, so all its used bytes, keys included, count as overhead.
      stats.overhead_bytes += *used;
      stats.spare_bytes += bytes.size() - *used;
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.emplace_back(it->first, depth + 1);
    } else {
      return tl::unexpected(unknown_kind(number, kind));
    }
  }
  return stats;
}

tl::expected<TreeStats, StorageError> RawBtree::stats() const {
  return btree_stats(root_ ? std::optional(root_->root) : std::nullopt, mem_, key_width_, value_width_);
}

// The map leads from old page numbers to pages already allocated for them. A page moves only if
// all its ancestors are named as well, since the walk does not go below an unnamed page. True
// means the root, and so the header, changed.
tl::expected<bool, StorageError> UntypedBtreeMut::relocate(const RelocationMap& map) {
  const std::optional<BtreeHeader> root = root_;
  auto& mem = mem_;
  const auto key_width = key_width_;
  if (!root || map.empty()) return false;
  OSKEL_ASSERT_MSG(freed_ != nullptr, "relocation without a freed-pages list");
  FreedPages& freed = *freed_;

  // The old page is kept by number only: its read handle ends with `enter`, before the page is
  // given up below.
  struct Frame {
    PageNumber old_page;
    page_store::PageMut new_page;
    std::size_t index_in_parent = 0;
    std::vector<std::pair<PageNumber, u128>> children;  // empty for a leaf
    std::size_t next = 0;
    std::vector<std::pair<std::size_t, PageNumber>> moved;  // child index, new page
  };
  Seen seen;
  std::vector<Frame> stack;

  // Copies a named page to its new page and puts it on the stack; a page not
  // in the map stays where it is, with everything below it.
  auto enter = [&](PageNumber old_number, std::size_t index_in_parent) -> tl::expected<void, StorageError> {
    if (auto fresh = first_visit(seen, old_number); !fresh) return fresh;
    // Read before the map is consulted, so an unreadable child fails the relocation even if it was
    // to stay in place.
    auto old_page = read_tree_page(mem, old_number, page_store::PageHint::None);
    if (!old_page) return tl::unexpected(std::move(old_page.error()));
    const auto target = map.find(old_number);
    if (target == map.end()) return {};
    auto new_page = mem.get_page_mut(target->second);
    if (!new_page) return tl::unexpected(std::move(new_page.error()));
    const Bytes old_bytes = old_page->memory();
    auto new_bytes = new_page->memory_mut();
    // The copy fills the new page exactly, so both pages must have the same size.
    OSKEL_ASSERT_EQ(old_bytes.size(), new_bytes.size());
    std::copy(old_bytes.begin(), old_bytes.end(), new_bytes.begin());
    Frame frame{old_number, std::move(*new_page), index_in_parent, {}, 0, {}};
    const std::uint8_t kind = old_bytes[0];
    if (kind == BRANCH) {
      auto children = children_of(old_number, old_bytes, key_width);
      if (!children) return tl::unexpected(std::move(children.error()));
      frame.children = std::move(*children);
    } else if (kind != LEAF) {
      return tl::unexpected(unknown_kind(old_number, kind));
    }
    stack.push_back(std::move(frame));
    return {};
  };

  if (auto entered = enter(root->root, 0); !entered) return tl::unexpected(std::move(entered.error()));
  // No frame was pushed, so the root is not in the map and the tree stays as it is.
  if (stack.empty()) return false;
  std::optional<BtreeHeader> new_root;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const std::size_t i = top.next++;
      if (auto entered = enter(top.children[i].first, i); !entered) return tl::unexpected(std::move(entered.error()));
      continue;
    }
    if (!top.moved.empty()) {
      BranchMutator mutator(top.new_page);
      // Only children that moved get a new entry; the others keep the number and checksum copied
      // from the old page. If child 2 of 4 moved, entry 2 alone is rewritten, its checksum left
      // for `finalize_dirty_checksums`.
      for (const auto& [i, page] : top.moved) mutator.write_child_page(i, page, DEFERRED_CHECKSUM);
    }
    {
      std::lock_guard lock(freed.mutex);
      // A page of this transaction can be released at once, as no committed snapshot refers to it.
      // A committed page may still be in use by readers, so it is only listed for release later.
      if (mem.uncommitted(top.old_page)) {
        auto ignore = page_store::PageTrackerPolicy::ignore();
        static_cast<void>(mem.free_if_uncommitted(top.old_page, ignore));
      } else {
        freed.pages.push_back(top.old_page);
      }
    }
    const PageNumber new_number = top.new_page.get_page_number();
    const std::size_t index = top.index_in_parent;
    stack.pop_back();
    if (stack.empty()) {
      // Moving pages adds and removes no entries, so the length is kept.
      new_root = BtreeHeader{new_number, DEFERRED_CHECKSUM, root->length};
    } else {
      stack.back().moved.emplace_back(index, new_number);
    }
  }
  root_ = new_root;
  return true;
}

}  // namespace oskel::tree_store
