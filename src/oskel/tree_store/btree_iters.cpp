/*
 * Walks B-tree pages with a stack of frames, each a page and an index: in a leaf the index names
 * the current pair, in a branch the next child to enter. A range scan places one such cursor at
 * each bound and moves them towards each other, with a flag per cursor telling whether the pair
 * under it may still be yielded. The page-number walk drives a single forward cursor over the
 * whole tree. Damaged pages and failed reads come back as errors, and after one the walk is over.
 */
#include "oskel/tree_store/btree_iters.hpp"

#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/branch_accessor.hpp"
#include "oskel/tree_store/btree_mutator.hpp"
#include "oskel/tree_store/leaf_accessor.hpp"
#include "oskel/tree_store/page_builders.hpp"
#include "oskel/tree_store/page_format.hpp"

namespace oskel::tree_store {

namespace {

// Bytes 2 and 3 of the page hold a 16-bit little-endian count: 0x2C, 0x01 gives 44 + 256 = 300. It
// counts pairs in a leaf but keys in a branch, so a branch with count n has children 0 to n.
std::size_t count_of(const PageImpl& page) {
  const auto m = page.memory();
  return std::size_t{m[2]} | (std::size_t{m[3]} << 8);
}

tl::expected<std::uint8_t, StorageError> checked_kind(const PageImpl& page) { return page_kind(page); }

//! Frames a placed cursor makes room for at once: trees up to this depth
//! (a few million pairs) place and scan with one allocation per cursor.
constexpr std::size_t TYPICAL_DEPTH = 5;

StorageError too_deep(const PageImpl& page) {
  return damaged_page(page.get_page_number(), "Tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels");
}

}  // namespace

// ---- cursor ---------------------------------------------------------------------

tl::expected<void, StorageError> RangeIterState::push_page(PageImpl page, bool reverse) {
  // Each failure here empties the cursor, so a caller that goes on after the error finds the end
  // of the walk and not a half-placed stack.
  if (frames_.size() >= MAX_TREE_DEPTH) {
    auto e = too_deep(page);
    frames_.clear();
    return tl::unexpected(std::move(e));
  }
  auto kind = checked_kind(page);
  if (!kind) {
    frames_.clear();
    return tl::unexpected(std::move(kind.error()));
  }
  const std::size_t n = count_of(page);
  if (*kind == LEAF) {
    frames_.push_back(Frame{std::move(page), reverse ? n - 1 : 0, true});
  } else {
    frames_.push_back(Frame{std::move(page), reverse ? n : 0, false});
  }
  return {};
}

tl::expected<void, StorageError> RangeIterState::next(bool reverse, TransactionalMemory& mem) {
  OSKEL_ASSERT(!frames_.empty());
  Frame& f = frames_.back();
  const std::size_t n = count_of(f.page);
  if (f.leaf) {
    // One call makes one move, which need not end on a pair: a used-up leaf is popped and leaves
    // its parent on top, whose index already names the following child. In reverse, the test
    // `index - 1 < n` also drops an index that wrapped below zero on a leaf with no pairs.
    if (!reverse && f.index + 1 < n) {
      ++f.index;
    } else if (reverse && f.index > 0 && f.index - 1 < n) {
      --f.index;
    } else {
      frames_.pop_back();
    }
    return {};
  }
  const std::size_t c = f.index;
  const auto child_number = BranchAccessor(f.page.memory(), key_width_).child_page(c);
  if (!child_number) {
    auto e = damaged_page(f.page.get_page_number(), "Child " + std::to_string(c) + " lies outside the page");
    frames_.clear();
    return tl::unexpected(std::move(e));
  }
  auto child = read_tree_page(mem, *child_number, hint_);
  if (!child) {
    frames_.clear();
    return tl::unexpected(std::move(child.error()));
  }
  // The branch moves on before its child goes on top, and is dropped once its last child is taken:
  // with two keys a forward walk takes child 0, 1, then 2 and pops. This must precede push_page,
  // which may grow the stack and leave `f` dangling.
  if (reverse ? c > 0 : c < n) {
    f.index = reverse ? c - 1 : c + 1;
  } else {
    frames_.pop_back();
  }
  return push_page(std::move(*child), reverse);
}

// Places the cursor for an inclusive lower bound; the flag is true when it stands on the first
// pair not below the bound. In a leaf with keys 10, 20, 30, bound 20 gives index 1 and true, bound
// 25 gives index 2 and true.
tl::expected<std::pair<bool, RangeIterState>, StorageError> RangeIterState::find_left(PageImpl root, Bytes key,
                                                                                      const TreeLayout& layout,
                                                                                      TransactionalMemory& mem,
                                                                                      page_store::PageHint hint) {
  RangeIterState state(layout.key_width, layout.value_width, hint);
  state.frames_.reserve(TYPICAL_DEPTH);
  PageImpl page = std::move(root);
  // A level left through its outermost child pushes no frame: the levels are
  // counted apart, so a damaged tree whose pages loop cannot hold the walk.
  for (std::size_t depth = 0;; ++depth) {
    if (depth >= MAX_TREE_DEPTH) return tl::unexpected(too_deep(page));
    auto kind = checked_kind(page);
    if (!kind) return tl::unexpected(std::move(kind.error()));
    if (*kind == LEAF) {
      const LeafAccessor leaf(page.memory(), layout.key_width, layout.value_width);
      const auto pos = leaf.position(key, layout.compare);
      if (!pos) return tl::unexpected(damaged_page(page.get_page_number(), "A key lies outside the page"));
      const std::size_t n = leaf.num_pairs();
      // When all keys of the leaf are below the bound, the cursor rests on the last pair with the
      // flag false, so the first step leaves it for the next leaf: bound 35 gives index 2 and
      // false.
      const bool inside = pos->index < n;
      state.frames_.push_back(Frame{std::move(page), inside ? pos->index : n - 1, true});
      return std::pair{inside, std::move(state)};
    }
    const BranchAccessor branch(page.memory(), layout.key_width);
    const auto choice = branch.child_for_key(key, layout.compare);
    if (!choice) return tl::unexpected(damaged_page(page.get_page_number(), "A key or child lies outside the page"));
    auto child = read_tree_page(mem, choice->page, hint);
    if (!child) return tl::unexpected(std::move(child.error()));
    // The chosen child is entered right here, so the frame points at its right neighbour, and is
    // kept only if there is one.
    if (choice->index < branch.num_keys()) state.frames_.push_back(Frame{std::move(page), choice->index + 1, false});
    page = std::move(*child);
  }
}

// Mirror of find_left for the upper bound, whose own pair counts only when `included` is set. With
// keys 10, 20, 30, an included 20 gives index 1 and true, an excluded 20 gives index 1 and false.
tl::expected<std::pair<bool, RangeIterState>, StorageError> RangeIterState::find_right(PageImpl root, Bytes key,
                                                                                       bool included,
                                                                                       const TreeLayout& layout,
                                                                                       TransactionalMemory& mem,
                                                                                       page_store::PageHint hint) {
  RangeIterState state(layout.key_width, layout.value_width, hint);
  state.frames_.reserve(TYPICAL_DEPTH);
  PageImpl page = std::move(root);
  // A level left through its outermost child pushes no frame: the levels are
  // counted apart, so a damaged tree whose pages loop cannot hold the walk.
  for (std::size_t depth = 0;; ++depth) {
    if (depth >= MAX_TREE_DEPTH) return tl::unexpected(too_deep(page));
    auto kind = checked_kind(page);
    if (!kind) return tl::unexpected(std::move(kind.error()));
    if (*kind == LEAF) {
      const LeafAccessor leaf(page.memory(), layout.key_width, layout.value_width);
      const auto pos = leaf.position(key, layout.compare);
      if (!pos) return tl::unexpected(damaged_page(page.get_page_number(), "A key lies outside the page"));
      const std::size_t n = leaf.num_pairs();
      // Without an equal key this pair is the first one above the bound and serves as an excluded
      // stop: bound 25 rests on 30 at index 2 with false.
      if (pos->index < n) {
        state.frames_.push_back(Frame{std::move(page), pos->index, true});
        return std::pair{included && pos->found, std::move(state)};
      }
      // All keys lie below the bound, so the last pair belongs to the range: bound 35 gives index
      // 2 and true.
      state.frames_.push_back(Frame{std::move(page), n - 1, true});
      return std::pair{true, std::move(state)};
    }
    const BranchAccessor branch(page.memory(), layout.key_width);
    const auto choice = branch.child_for_key(key, layout.compare);
    if (!choice) return tl::unexpected(damaged_page(page.get_page_number(), "A key or child lies outside the page"));
    auto child = read_tree_page(mem, choice->page, hint);
    if (!child) return tl::unexpected(std::move(child.error()));
    if (choice->index > 0) state.frames_.push_back(Frame{std::move(page), choice->index - 1, false});
    page = std::move(*child);
  }
}

tl::expected<RangeIterState, StorageError> RangeIterState::find_unbounded(PageImpl root, bool reverse,
                                                                          const TreeLayout& layout,
                                                                          TransactionalMemory& mem,
                                                                          page_store::PageHint hint) {
  RangeIterState state(layout.key_width, layout.value_width, hint);
  state.frames_.reserve(TYPICAL_DEPTH);
  PageImpl page = std::move(root);
  while (true) {
    // Each level of this descent pushes a frame, so the stack size is the depth and no separate
    // counter is needed.
    if (state.frames_.size() >= MAX_TREE_DEPTH) return tl::unexpected(too_deep(page));
    auto kind = checked_kind(page);
    if (!kind) return tl::unexpected(std::move(kind.error()));
    const std::size_t n = count_of(page);
    if (*kind == LEAF) {
      state.frames_.push_back(Frame{std::move(page), reverse ? n - 1 : 0, true});
      return state;
    }
    const std::size_t c = reverse ? n : 0;
    const auto child_number = BranchAccessor(page.memory(), layout.key_width).child_page(c);
    if (!child_number) {
      return tl::unexpected(damaged_page(page.get_page_number(), "Child " + std::to_string(c) + " lies outside the page"));
    }
    auto child = read_tree_page(mem, *child_number, hint);
    if (!child) return tl::unexpected(std::move(child.error()));
    // The outermost child is entered at once, so the frame points one further in: child 1 forward,
    // child n - 1 in reverse.
    state.frames_.push_back(Frame{std::move(page), reverse ? c - 1 : c + 1, false});
    page = std::move(*child);
  }
}

// ---- scan -----------------------------------------------------------------------

tl::expected<BtreeRangeIter, StorageError> BtreeRangeIter::create(const KeyRange& range,
                                                                  std::optional<PageNumber> root,
                                                                  std::shared_ptr<TransactionalMemory> mem,
                                                                  const TreeLayout& layout, page_store::PageHint hint) {
  BtreeRangeIter it(mem, layout, hint);
  if (range.lower && range.upper) {
    const auto c = layout.compare(*range.lower, *range.upper);
    // The lower bound is inclusive, so equal bounds can still hold one key if the upper is
    // included, and none otherwise. The scan returned here has empty cursors and ends at its first
    // step.
    if (c > 0 || (c == 0 && !range.upper_included)) return it;
  }
  if (!root) return it;
  auto root_page = read_tree_page(*mem, *root, hint);
  if (!root_page) return tl::unexpected(std::move(root_page.error()));
  if (range.lower) {
    auto placed = RangeIterState::find_left(*root_page, *range.lower, layout, *mem, hint);
    if (!placed) return tl::unexpected(std::move(placed.error()));
    it.left_included_ = placed->first;
    it.left_ = std::move(placed->second);
  } else {
    auto placed = RangeIterState::find_unbounded(*root_page, false, layout, *mem, hint);
    if (!placed) return tl::unexpected(std::move(placed.error()));
    it.left_included_ = true;
    it.left_ = std::move(*placed);
  }
  if (range.upper) {
    auto placed = RangeIterState::find_right(std::move(*root_page), *range.upper, range.upper_included, layout, *mem, hint);
    if (!placed) return tl::unexpected(std::move(placed.error()));
    it.right_included_ = placed->first;
    it.right_ = std::move(placed->second);
  } else {
    auto placed = RangeIterState::find_unbounded(std::move(*root_page), true, layout, *mem, hint);
    if (!placed) return tl::unexpected(std::move(placed.error()));
    it.right_included_ = true;
    it.right_ = std::move(*placed);
  }
  return it;
}

void BtreeRangeIter::attach(std::shared_ptr<TreeBorrows> borrows) {
  // Read before the next line moves the pointer away.
  generation_ = borrows->generation;
  borrows_ = std::move(borrows);
}

void BtreeRangeIter::check_version() const {
  // A scan that was never attached is tied to no version and passes.
  if (borrows_) {
    OSKEL_ASSERT_MSG(borrows_->generation == generation_, "range used after its tree changed");
  }
}

std::optional<BtreeRangeIter::Item> BtreeRangeIter::next() {
  check_version();
  return step(true);
}

std::optional<BtreeRangeIter::Item> BtreeRangeIter::next_back() {
  check_version();
  return step(false);
}

// Yields the next pair from one end. A cursor's flag drops once its pair is yielded, which makes
// that cursor step next time and also bars the opposite one from yielding the same pair, so
// forward and backward calls can be mixed.
std::optional<BtreeRangeIter::Item> BtreeRangeIter::step(bool forward) {
  RangeIterState& mover = forward ? left_ : right_;
  bool& mover_included = forward ? left_included_ : right_included_;
  const bool& other_included = forward ? right_included_ : left_included_;
  const auto same_leaf = [&] {
    return !left_.empty() && !right_.empty() && left_.top().leaf && right_.top().leaf &&
           left_.top().page.get_page_number() == right_.top().page.get_page_number();
  };
  // This has to come before any move: a cursor at the end of the shared leaf would step into the
  // next leaf, where the two no longer compare, and run past the bound. With keys 10, 20, 30 and
  // the range 35 to 37, left is at index 2 excluded and right at index 2 included, so the scan
  // ends here.
  if (same_leaf()) {
    const std::size_t l = left_.top().index;
    const std::size_t r = right_.top().index;
    if (l > r || (l == r && !(left_included_ && right_included_))) return std::nullopt;
  }
  while (true) {
    if (!mover_included) {
      if (mover.empty()) return std::nullopt;
      if (auto stepped = mover.next(!forward, *mem_); !stepped) {
        // The scan is over after an error, from both ends.
        left_.clear();
        right_.clear();
        return Item(tl::unexpected(std::move(stepped.error())));
      }
    }
    if (mover.empty()) return std::nullopt;
    if (same_leaf()) {
      const std::size_t l = left_.top().index;
      const std::size_t r = right_.top().index;
      if (l > r || (l == r && !other_included)) return std::nullopt;
    }
    mover_included = false;
    // After a leaf is popped the top is a branch; with the flag now false, the loop keeps stepping
    // until a leaf is on top or the cursor is empty.
    if (!mover.top().leaf) continue;
    const auto& f = mover.top();
    const auto ranges = LeafAccessor(f.page.memory(), mover.key_width(), mover.value_width()).entry_ranges(f.index);
    if (!ranges) {
      auto e = damaged_page(f.page.get_page_number(), "Pair " + std::to_string(f.index) + " lies outside the page");
      left_.clear();
      right_.clear();
      return Item(tl::unexpected(std::move(e)));
    }
    return Item(EntryGuard(f.page, {ranges->key_start, ranges->key_end}, {ranges->value_start, ranges->value_end}));
  }
}

// ---- page numbers -----------------------------------------------------------------

tl::expected<AllPageNumbersBtreeIter, StorageError> AllPageNumbersBtreeIter::create(
    PageNumber root, std::optional<std::size_t> key_width, std::optional<std::size_t> value_width,
    std::shared_ptr<TransactionalMemory> mem) {
  auto page = read_tree_page(*mem, root, page_store::PageHint::None);
  if (!page) return tl::unexpected(std::move(page.error()));
  RangeIterState state(key_width, value_width);
  if (auto pushed = state.push_page(std::move(*page), false); !pushed) return tl::unexpected(std::move(pushed.error()));
  return AllPageNumbersBtreeIter(std::move(state), std::move(mem));
}

std::optional<AllPageNumbersBtreeIter::Item> AllPageNumbersBtreeIter::next() {
  while (!state_.empty()) {
    // Number and index are taken before the step, which may pop this frame or cover it with a
    // child. Index 0 marks the first sight of a page, so later pairs of a leaf and returns to a
    // branch are skipped: a leaf with three pairs is reported once and passed over twice.
    const PageNumber page = state_.top().page.get_page_number();
    const bool first_visit = state_.top().index == 0;
    if (auto stepped = state_.next(false, *mem_); !stepped) return Item(tl::unexpected(std::move(stepped.error())));
    if (!first_visit) continue;
    // Stops the walk in a damaged tree whose pages loop or share a child, which would otherwise
    // report a page again.
    if (!seen_.insert(page).second) {
      state_.clear();
      return Item(tl::unexpected(damaged_page(page, "Page reached twice in one tree")));
    }
    return Item(page);
  }
  return std::nullopt;
}

}  // namespace oskel::tree_store
