#pragma once

// The whole-tree walks of a multimap table: its outer tree and every value
// subtree hanging from the subtree records in its leaves. Each takes the
// table untyped: the outer root, the key width and the value width (none for
// variable widths). A value subtree is read as a tree whose keys have the
// value width and whose values have width 0.
//
// Every walk remembers the pages it reached: a page reached twice (two
// records naming one subtree, a subtree naming an outer page, a cycle) can
// only come from a damaged file and ends the walk with Corrupted, as do bad
// type bytes and stored collections no writer produces.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/multimap_walks.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel::tree_store {

//! Every page, the outer tree in pre-order; right after each outer leaf has
//! been visited, every page of each of its value subtrees in entry order,
//! with the leaf's path followed by the page's path in its subtree.
[[nodiscard]] tl::expected<void, StorageError> visit_multimap_pages(const std::optional<BtreeHeader>& root,
                                                                    page_store::TransactionalMemory& mem,
                                                                    std::optional<std::size_t> key_width,
                                                                    std::optional<std::size_t> value_width,
                                                                    const PageVisitor& visitor);

//! Whether every checksum of the outer tree and of every value subtree
//! matches; a damaged page or stored collection answers false, an unreadable
//! page an error.
[[nodiscard]] tl::expected<bool, StorageError> verify_tree_and_subtree_checksums(
    const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
    std::optional<std::size_t> value_width, page_store::TransactionalMemory& mem);

//! The commit's step for a changed multimap table: fills in the deferred
//! checksums of every value subtree the transaction wrote, rewrites their
//! records in the outer leaves in place, and only then those of the outer
//! tree. Answers the outer root.
[[nodiscard]] tl::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
    const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
    std::optional<std::size_t> value_width, page_store::TransactionalMemory& mem);

//! Moves the outer page `page` and everything below it that `map` names,
//! value subtrees included, to their new pages; the old pages are freed at
//! once when this transaction wrote them, otherwise listed on `freed`.
//! Answers the page and checksum now standing for `page`: unchanged when the
//! map does not name it, else its new page with a deferred checksum.
[[nodiscard]] tl::expected<std::pair<page_store::PageNumber, u128>, StorageError> relocate_subtrees(
    page_store::PageNumber page, u128 checksum, std::optional<std::size_t> key_width,
    std::optional<std::size_t> value_width, page_store::TransactionalMemory& mem, FreedPages& freed,
    const RelocationMap& map);

//! Statistics from one outer page down, value subtrees included. An outer
//! leaf holding a subtree record counts as a branch page; outer keys, offsets,
//! form bytes, image headers and subtree records count as overhead.
[[nodiscard]] tl::expected<TreeStats, StorageError> multimap_stats_helper(page_store::PageNumber page,
                                                                          page_store::TransactionalMemory& mem,
                                                                          std::optional<std::size_t> key_width,
                                                                          std::optional<std::size_t> value_width);
//! As `multimap_stats_helper` from the root; all zero without one.
[[nodiscard]] tl::expected<TreeStats, StorageError> multimap_btree_stats(const std::optional<BtreeHeader>& root,
                                                                         page_store::TransactionalMemory& mem,
                                                                         std::optional<std::size_t> key_width,
                                                                         std::optional<std::size_t> value_width);

//! The walks above, as the table of tables takes them.
class UntypedMultiBtreeWalks final : public MultimapTreeWalks {
 public:
  [[nodiscard]] tl::expected<void, StorageError> visit_all_pages(const std::optional<BtreeHeader>& root,
                                                                 page_store::TransactionalMemory& mem,
                                                                 std::optional<std::size_t> key_width,
                                                                 std::optional<std::size_t> value_width,
                                                                 const PageVisitor& visitor) const override;
  //! The outer root after moving what `map` names; the plain relocation of
  //! the outer tree that follows finds nothing more to move.
  [[nodiscard]] tl::expected<BtreeHeader, StorageError> relocate_subtrees(
      const BtreeHeader& root, std::optional<std::size_t> key_width, std::optional<std::size_t> value_width,
      page_store::TransactionalMemory& mem, FreedPages& freed, const RelocationMap& map) const override;
  [[nodiscard]] tl::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
      const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
      std::optional<std::size_t> value_width, page_store::TransactionalMemory& mem) const override;
  [[nodiscard]] tl::expected<bool, StorageError> verify_tree_and_subtree_checksums(
      const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
      std::optional<std::size_t> value_width, page_store::TransactionalMemory& mem) const override;
  [[nodiscard]] tl::expected<TreeStats, StorageError> stats(page_store::PageNumber root,
                                                            page_store::TransactionalMemory& mem,
                                                            std::optional<std::size_t> key_width,
                                                            std::optional<std::size_t> value_width) const override;
};

//! The walks every table of tables of a database is given.
[[nodiscard]] std::shared_ptr<const MultimapTreeWalks> multimap_tree_walks();

}  // namespace oskel::tree_store
