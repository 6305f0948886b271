#pragma once

// The "allocator_state" system table as the page store saves and reloads
// its allocator state through it: keys are AllocatorStateKey, values raw
// bytes. The save overwrites, in place, entries that the same transaction
// reserved, so it allocates and frees no page.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/page_store/allocator_state.hpp"

namespace oskel::db {

class AllocatorStateTree final : public tree_store::page_store::AllocatorStateTable {
 public:
  using AllocatorStateKey = tree_store::page_store::AllocatorStateKey;

  //! `tree` must have the layout of the table (`allocator_state_layout`) and
  //! outlive this object.
  explicit AllocatorStateTree(tree_store::BtreeMut& tree) : tree_(tree) {}

  [[nodiscard]] tl::expected<void, StorageError> insert(const AllocatorStateKey& key,
                                                        std::span<const std::uint8_t> value) override;
  [[nodiscard]] tl::expected<void, StorageError> insert_inplace(const AllocatorStateKey& key,
                                                                std::span<const std::uint8_t> value) override;
  [[nodiscard]] tl::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get(
      const AllocatorStateKey& key) override;
  [[nodiscard]] tl::expected<void, StorageError> range(const AllocatorStateKey& first, const AllocatorStateKey& last,
                                                       const Visitor& visit) override;

 private:
  tree_store::BtreeMut& tree_;
};

//! Widths and key order of the "allocator_state" tree.
[[nodiscard]] tree_store::TreeLayout allocator_state_layout();

}  // namespace oskel::db
