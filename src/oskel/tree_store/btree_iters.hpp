#pragma once

// Ordered scans of one tree between two key bounds.
//
// Two cursors are placed once by descending from the root: the left one on
// the first pair in range, the right one on the last pair (or just past it).
// A scan moves the left cursor forward (`next`) or the right cursor backward
// (`next_back`) and ends when they meet; no key is compared after placement.
// A cursor keeps the branch pages above it, each with the child to enter
// next, so a step to the next leaf reads only the pages it descends into.
//
// A scan over a write tree refuses to go on once the tree has changed: the
// pages it has not read yet may belong to another tree version by then.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/access_guard.hpp"
#include "oskel/tree_store/page_store/base.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/tree_layout.hpp"

namespace oskel::tree_store {

using page_store::PageImpl;
using page_store::PageNumber;
using page_store::TransactionalMemory;

//! Bounds of a scan, keys in their stored form. The lower bound is included;
//! the upper one included or excluded. The bytes need only live until the
//! scan is placed.
struct KeyRange {
  std::optional<Bytes> lower;
  std::optional<Bytes> upper;
  bool upper_included = true;

  static KeyRange all() { return {}; }
  static KeyRange from(Bytes lower) { return {lower, std::nullopt, true}; }
  static KeyRange up_to(Bytes upper, bool included) { return {std::nullopt, upper, included}; }
  static KeyRange between(Bytes lower, Bytes upper, bool included) { return {lower, upper, included}; }
};

//! One yielded pair: its own share of the leaf page and where the pair lies.
class EntryGuard {
 public:
  EntryGuard(PageImpl page, std::pair<std::size_t, std::size_t> key_range,
             std::pair<std::size_t, std::size_t> value_range)
      : page_(std::move(page)), key_range_(key_range), value_range_(value_range) {}

  [[nodiscard]] Bytes key_bytes() const {
    return page_.memory().subspan(key_range_.first, key_range_.second - key_range_.first);
  }
  [[nodiscard]] Bytes value_bytes() const {
    return page_.memory().subspan(value_range_.first, value_range_.second - value_range_.first);
  }
  [[nodiscard]] std::vector<std::uint8_t> key_data() const { return {key_bytes().begin(), key_bytes().end()}; }
  template <class K>
  [[nodiscard]] decltype(auto) key() const {
    return K::from_bytes(key_bytes());
  }
  template <class V>
  [[nodiscard]] decltype(auto) value() const {
    return V::from_bytes(value_bytes());
  }
  [[nodiscard]] const PageImpl& page() const { return page_; }
  [[nodiscard]] std::pair<std::size_t, std::size_t> key_range() const { return key_range_; }
  [[nodiscard]] std::pair<std::size_t, std::size_t> value_range() const { return value_range_; }
  //! Two guards (key, value) over the same page.
  [[nodiscard]] std::pair<AccessGuard, AccessGuard> into_guards() const {
    return {AccessGuard::with_page(page_, key_range_), AccessGuard::with_page(page_, value_range_)};
  }

 private:
  PageImpl page_;
  std::pair<std::size_t, std::size_t> key_range_;
  std::pair<std::size_t, std::size_t> value_range_;
};

//! A cursor: the page it stands on (top of `frames`) and the branch pages
//! above it. On a leaf the index is the pair it stands on; on a branch it is
//! the child to enter next. Parents hold the next child in the direction of
//! travel; a branch with no child left that way is not kept.
class RangeIterState {
 public:
  struct Frame {
    PageImpl page;
    std::size_t index;
    bool leaf;
  };

  RangeIterState(std::optional<std::size_t> key_width, std::optional<std::size_t> value_width,
                 page_store::PageHint hint = page_store::PageHint::None)
      : key_width_(key_width), value_width_(value_width), hint_(hint) {}

  [[nodiscard]] bool empty() const { return frames_.empty(); }
  [[nodiscard]] const Frame& top() const { return frames_.back(); }
  [[nodiscard]] std::size_t depth() const { return frames_.size(); }
  [[nodiscard]] std::optional<std::size_t> key_width() const { return key_width_; }
  [[nodiscard]] std::optional<std::size_t> value_width() const { return value_width_; }

  //! One step in the direction of travel: to the next pair, up to a parent,
  //! or down into the next child. Afterwards `empty()` means the tree is
  //! exhausted that way. On error the cursor is left empty.
  [[nodiscard]] tl::expected<void, StorageError> next(bool reverse, TransactionalMemory& mem);

  //! Places the cursor by descending from `root`.
  [[nodiscard]] static tl::expected<std::pair<bool, RangeIterState>, StorageError> find_left(
      PageImpl root, Bytes key, const TreeLayout& layout, TransactionalMemory& mem,
      page_store::PageHint hint = page_store::PageHint::None);
  [[nodiscard]] static tl::expected<std::pair<bool, RangeIterState>, StorageError> find_right(
      PageImpl root, Bytes key, bool included, const TreeLayout& layout, TransactionalMemory& mem,
      page_store::PageHint hint = page_store::PageHint::None);
  [[nodiscard]] static tl::expected<RangeIterState, StorageError> find_unbounded(PageImpl root, bool reverse,
                                                                                 const TreeLayout& layout,
                                                                                 TransactionalMemory& mem,
                                                                                 page_store::PageHint hint =
                                                                                     page_store::PageHint::None);

  //! Pushes a page as the new top, standing at its first (or last) entry.
  [[nodiscard]] tl::expected<void, StorageError> push_page(PageImpl page, bool reverse);
  void push_frame(Frame f) { frames_.push_back(std::move(f)); }
  void clear() { frames_.clear(); }

 private:
  std::vector<Frame> frames_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
  page_store::PageHint hint_;  //!< passed on to every page read
};

class BtreeRangeIter {
 public:
  using Item = tl::expected<EntryGuard, StorageError>;

  //! Places both cursors (every page read of placement happens here).
  [[nodiscard]] static tl::expected<BtreeRangeIter, StorageError> create(const KeyRange& range,
                                                                         std::optional<PageNumber> root,
                                                                         std::shared_ptr<TransactionalMemory> mem,
                                                                         const TreeLayout& layout,
                                                                         page_store::PageHint hint =
                                                                             page_store::PageHint::None);

  //! The next pair forward, an error (after which the scan is over), or
  //! nothing at the end.
  [[nodiscard]] std::optional<Item> next();
  //! The next pair from the back.
  [[nodiscard]] std::optional<Item> next_back();

  //! Ties the scan to a write tree's current version.
  void attach(std::shared_ptr<TreeBorrows> borrows);

 private:
  BtreeRangeIter(std::shared_ptr<TransactionalMemory> mem, const TreeLayout& layout, page_store::PageHint hint)
      : left_(layout.key_width, layout.value_width, hint),
        right_(layout.key_width, layout.value_width, hint),
        mem_(std::move(mem)) {}

  [[nodiscard]] bool met(bool moving_left) const;
  void check_version() const;
  [[nodiscard]] std::optional<Item> step(bool forward);

  RangeIterState left_;
  RangeIterState right_;
  std::shared_ptr<TransactionalMemory> mem_;
  bool left_included_ = false;
  bool right_included_ = false;
  std::shared_ptr<TreeBorrows> borrows_;
  std::uint64_t generation_ = 0;
};

//! Every page number of a tree exactly once, in depth-first pre-order (a
//! branch before its children, children left to right). A page reached a
//! second time can only come from a damaged file: it ends the walk with
//! Corrupted.
class AllPageNumbersBtreeIter {
 public:
  using Item = tl::expected<PageNumber, StorageError>;

  [[nodiscard]] static tl::expected<AllPageNumbersBtreeIter, StorageError> create(
      PageNumber root, std::optional<std::size_t> key_width, std::optional<std::size_t> value_width,
      std::shared_ptr<TransactionalMemory> mem);

  [[nodiscard]] std::optional<Item> next();

 private:
  AllPageNumbersBtreeIter(RangeIterState state, std::shared_ptr<TransactionalMemory> mem)
      : state_(std::move(state)), mem_(std::move(mem)) {}

  RangeIterState state_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::unordered_set<PageNumber> seen_;
};

}  // namespace oskel::tree_store
