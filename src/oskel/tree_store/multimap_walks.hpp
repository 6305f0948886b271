#pragma once

// The whole-tree walks of a multimap table, whose value subtrees hang from
// the values in its leaves. The multimap format belongs to the table layer,
// which supplies these walks to the table of tables; without them a multimap
// table's pages cannot be walked and the walks answer an error instead.

#include <cstddef>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/btree_header.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"

namespace oskel::tree_store {

class MultimapTreeWalks {
 public:
  MultimapTreeWalks() = default;
  MultimapTreeWalks(const MultimapTreeWalks&) = delete;
  MultimapTreeWalks& operator=(const MultimapTreeWalks&) = delete;
  virtual ~MultimapTreeWalks() = default;

  //! Every page of the outer tree in pre-order and, right after each leaf,
  //! every page of each value subtree it holds (paths continue the leaf's).
  [[nodiscard]] virtual tl::expected<void, StorageError> visit_all_pages(const std::optional<BtreeHeader>& root,
                                                                         page_store::TransactionalMemory& mem,
                                                                         std::optional<std::size_t> key_width,
                                                                         std::optional<std::size_t> value_width,
                                                                         const PageVisitor& visitor) const = 0;
  //! Moves the value-subtree pages `map` names; answers the outer root to
  //! relocate next.
  [[nodiscard]] virtual tl::expected<BtreeHeader, StorageError> relocate_subtrees(
      const BtreeHeader& root, std::optional<std::size_t> key_width, std::optional<std::size_t> value_width,
      page_store::TransactionalMemory& mem, FreedPages& freed, const RelocationMap& map) const = 0;
  //! The root with every deferred checksum of the outer tree and its value
  //! subtrees filled in.
  [[nodiscard]] virtual tl::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
      const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
      std::optional<std::size_t> value_width, page_store::TransactionalMemory& mem) const = 0;
  [[nodiscard]] virtual tl::expected<bool, StorageError> verify_tree_and_subtree_checksums(
      const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width,
      std::optional<std::size_t> value_width, page_store::TransactionalMemory& mem) const = 0;
  //! Statistics of the outer tree below `root`, value subtrees included.
  [[nodiscard]] virtual tl::expected<TreeStats, StorageError> stats(page_store::PageNumber root,
                                                                    page_store::TransactionalMemory& mem,
                                                                    std::optional<std::size_t> key_width,
                                                                    std::optional<std::size_t> value_width) const = 0;
};

//! The error of a multimap walk asked for where no walks were supplied.
[[nodiscard]] inline StorageError no_multimap_walks() {
  return StorageError::corrupted("A multimap table was met but no multimap walks were supplied");
}

}  // namespace oskel::tree_store
