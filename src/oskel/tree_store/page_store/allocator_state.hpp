#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"

namespace oskel::tree_store::page_store {

//! Key of the "allocator_state" table. Keys order by kind, then region.
struct AllocatorStateKey {
  enum class Kind : std::uint8_t { Region = 0, RegionTracker = 1, TransactionId = 2 };

  Kind kind = Kind::Region;
  std::uint32_t region = 0;  // only for `Region`

  static AllocatorStateKey for_region(std::uint32_t region) { return {Kind::Region, region}; }
  static AllocatorStateKey region_tracker() { return {Kind::RegionTracker, 0}; }
  static AllocatorStateKey transaction_id() { return {Kind::TransactionId, 0}; }

  friend auto operator<=>(const AllocatorStateKey&, const AllocatorStateKey&) = default;
};

//! The writable "allocator_state" table as the page store uses it. The table
//! itself, its encoding and its tree belong to the database layer, which
//! implements this over its write tree.
class AllocatorStateTable {
 public:
  virtual ~AllocatorStateTable() = default;

  //! Inserts or replaces one entry (copy-on-write; may allocate pages).
  [[nodiscard]] virtual tl::expected<void, StorageError> insert(const AllocatorStateKey& key,
                                                                std::span<const std::uint8_t> value) = 0;
  //! Overwrites the value of an existing key in place, without allocating;
  //! the new value is not longer than the old.
  [[nodiscard]] virtual tl::expected<void, StorageError> insert_inplace(const AllocatorStateKey& key,
                                                                        std::span<const std::uint8_t> value) = 0;
  [[nodiscard]] virtual tl::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get(
      const AllocatorStateKey& key) = 0;
  //! Visits the entries from `first` to `last` inclusive in key order; an
  //! error from the visitor or the tree ends the walk.
  using Visitor = std::function<tl::expected<void, StorageError>(const AllocatorStateKey&,
                                                                 std::span<const std::uint8_t>)>;
  [[nodiscard]] virtual tl::expected<void, StorageError> range(const AllocatorStateKey& first,
                                                               const AllocatorStateKey& last,
                                                               const Visitor& visit) = 0;
};

}  // namespace oskel::tree_store::page_store
