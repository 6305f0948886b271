#pragma once

// Walks over a whole tree: filling in the checksums the running write
// transaction deferred, verifying every checksum, visiting every page with its
// path from the root, and statistics.
//
// Every walk keeps its own stack instead of recursing, so a deep or damaged
// tree cannot exhaust the thread's stack, and remembers the pages it has
// reached: a page reached twice (two parents, or a cycle) can only come from a
// damaged file and ends the walk with Corrupted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"
#include "oskel/tree_store/tree_layout.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel::tree_store {

//! The page numbers from a tree's root down to one page (root first).
class PagePath {
 public:
  static PagePath for_root(page_store::PageNumber page) { return PagePath({page}); }
  [[nodiscard]] PagePath extended(page_store::PageNumber child) const;
  [[nodiscard]] PagePath concatenated(const PagePath& other) const;
  [[nodiscard]] page_store::PageNumber current_page() const;
  //! Every element but the last; empty for a root.
  [[nodiscard]] std::span<const page_store::PageNumber> parents() const;
  [[nodiscard]] std::span<const page_store::PageNumber> pages() const { return path_; }

 private:
  explicit PagePath(std::vector<page_store::PageNumber> path) : path_(std::move(path)) {}
  std::vector<page_store::PageNumber> path_;
};

//! Called once for each page, before the page is read; an error ends the walk.
using PageVisitor = std::function<tl::expected<void, StorageError>(const PagePath&)>;

struct TreeStats {
  std::uint32_t height = 0;
  std::uint64_t leaf_page_count = 0;
  std::uint64_t branch_page_count = 0;
  std::uint64_t stored_pair_bytes = 0;
  std::uint64_t overhead_bytes = 0;
  std::uint64_t spare_bytes = 0;

  friend bool operator==(const TreeStats&, const TreeStats&) = default;
};

//! Called with a writable handle of one leaf page that the running
//! transaction wrote; it takes the handle over. An error ends the walk.
using DirtyLeafVisitor = std::function<tl::expected<void, StorageError>(page_store::PageMut)>;

//! Old page number to new page number. Every new page is already allocated
//! in the running transaction, with the length of the page it replaces.
using RelocationMap = std::unordered_map<page_store::PageNumber, page_store::PageNumber>;

//! A read-only view of one tree, of any key and value types, for visiting
//! every page. Lives for one walk.
class UntypedBtree {
 public:
  UntypedBtree(std::optional<BtreeHeader> root, page_store::TransactionalMemory& mem,
               std::optional<std::size_t> key_width, std::optional<std::size_t> value_width)
      : root_(root), mem_(mem), key_width_(key_width), value_width_(value_width) {}

  //! Every page in pre-order (a branch before its children, children left to
  //! right), each with its path. Without a root the visitor is not called.
  [[nodiscard]] tl::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;

 private:
  std::optional<BtreeHeader> root_;
  page_store::TransactionalMemory& mem_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
};

//! A writable view of one tree inside the running write transaction, of any
//! key and value types: fills in deferred checksums, hands out the leaves
//! the transaction wrote and relocates pages. Lives for one walk; the
//! tree's owner copies the new root back.
class UntypedBtreeMut {
 public:
  //! `freed` receives the committed pages relocation replaces; only
  //! relocation needs it.
  UntypedBtreeMut(std::optional<BtreeHeader> root, page_store::TransactionalMemory& mem, FreedPages* freed,
                  std::optional<std::size_t> key_width, std::optional<std::size_t> value_width)
      : root_(root), mem_(mem), freed_(freed), key_width_(key_width), value_width_(value_width) {}

  [[nodiscard]] std::optional<BtreeHeader> get_root() const { return root_; }

  //! Computes the checksum of every page the running transaction wrote that
  //! is reachable through such pages, writes it into the parent's entry, and
  //! answers the root header with the root's checksum (also kept as the
  //! view's root). A committed root is answered unchanged without reading
  //! any page.
  [[nodiscard]] tl::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums();

  //! Hands every leaf the running transaction wrote, reachable through such
  //! pages, to `visitor` exactly once, in key order. Committed pages and
  //! everything below them are skipped; a committed root means no visit.
  [[nodiscard]] tl::expected<void, StorageError> dirty_leaf_visitor(const DirtyLeafVisitor& visitor) const;

  //! Copies every page named in `map` that is reachable through named pages
  //! only (the root first) to its new page, points the parents at the copies
  //! with deferred checksums, and frees the old pages (at once when this
  //! transaction allocated them, otherwise through the freed list). True
  //! when the root moved: the view's root is then the new root. Finalising
  //! must follow.
  [[nodiscard]] tl::expected<bool, StorageError> relocate(const RelocationMap& map);

 private:
  std::optional<BtreeHeader> root_;
  page_store::TransactionalMemory& mem_;
  FreedPages* freed_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
};

//! A read-only view of one tree for verification, its length and
//! statistics. Lives for one walk.
class RawBtree {
 public:
  RawBtree(std::optional<BtreeHeader> root, std::optional<std::size_t> key_width,
           std::optional<std::size_t> value_width, page_store::TransactionalMemory& mem)
      : root_(root), key_width_(key_width), value_width_(value_width), mem_(mem) {}

  //! Whether every checksum of the tree, the root header's included, matches
  //! the page contents. Damage answers false; a page that cannot be read, or
  //! one reached twice, is an error.
  [[nodiscard]] tl::expected<bool, StorageError> verify_checksum() const;
  //! The root header's length; 0 without a root.
  [[nodiscard]] std::uint64_t len() const { return root_ ? root_->length : 0; }
  [[nodiscard]] tl::expected<TreeStats, StorageError> stats() const;

 private:
  std::optional<BtreeHeader> root_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
  page_store::TransactionalMemory& mem_;
};

//! Statistics of the tree below `root`; all zero without one.
[[nodiscard]] tl::expected<TreeStats, StorageError> btree_stats(std::optional<page_store::PageNumber> root,
                                                                page_store::TransactionalMemory& mem,
                                                                std::optional<std::size_t> key_width,
                                                                std::optional<std::size_t> value_width);

}  // namespace oskel::tree_store
