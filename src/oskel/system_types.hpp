#pragma once

// The key and value types of the engine's own tables, and those tables'
// names. The tables live in the system table tree, apart from the user's
// tables; their definitions record these types under the internal
// classification.
//
//   "allocator_state"           AllocatorStateKey            -> &[u8]
//   "persistent_savepoints"     SavepointId                  -> SerializedSavepoint
//   "next_savepoint_id"         ()                           -> SavepointId
//   "data_pages_unreachable"    TransactionIdWithPagination  -> PageList
//   "system_pages_unreachable"  TransactionIdWithPagination  -> PageList
//   "data_pages_allocated"      TransactionIdWithPagination  -> PageList
//
// AllocatorStateKey, 5 bytes: a tag (0 the state of region n, 1 the region
// tracker, 2 the transaction id of the save), then n as u32 LE (zero for
// tags 1 and 2). Ordered by tag, then region number as a number.
//
// TransactionIdWithPagination, 16 bytes: transaction id (u64 LE), then the
// entry's index among that transaction's entries (u64 LE); ordered by
// transaction, then index, so a scan meets the oldest transaction first.
//
// PageList, variable width, filled in place:
//   0       u16  count n
//   2 + 8i  u64  page number i, packed
// Bytes after the last counted page belong to the reserved slot and mean
// nothing.
//
// SavepointId: u64 LE, 8 bytes, unsigned order.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/ids.hpp"
#include "oskel/tree_store/page_store/allocator_state.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"
#include "oskel/tree_store/page_store/savepoint.hpp"
#include "oskel/tree_store/table_definition.hpp"
#include "oskel/types.hpp"

namespace oskel {

using tree_store::page_store::AllocatorStateKey;
using tree_store::page_store::PageNumber;
using tree_store::page_store::SerializedSavepoint;

//! Key of the freed-page and allocated-page tables.
struct TransactionIdWithPagination {
  TransactionId transaction_id = 0;
  std::uint64_t pagination_id = 0;

  friend auto operator<=>(const TransactionIdWithPagination&, const TransactionIdWithPagination&) = default;
};

//! A savepoint id as the system tables store it (its own stored type name,
//! unlike a plain u64).
struct StoredSavepointId {
  SavepointId id = 0;

  friend auto operator<=>(const StoredSavepointId&, const StoredSavepointId&) = default;
};

//! A read view of a stored page list. Made only by `from_bytes`, which checks
//! that the count fits the bytes, so every counted page can be read.
class PageList {
 public:
  static constexpr std::size_t HEADER_SIZE = 2;
  static constexpr std::size_t ENTRY_SIZE = 8;

  [[nodiscard]] static tl::expected<PageList, StorageError> from_bytes(Bytes bytes);
  //! The size of a slot that holds `pages` pages.
  [[nodiscard]] static constexpr std::size_t required_bytes(std::size_t pages) {
    return HEADER_SIZE + ENTRY_SIZE * pages;
  }
  //! Writes the empty state into a freshly reserved slot of at least 8 bytes.
  static void initialize(std::span<std::uint8_t> slot);

  [[nodiscard]] std::size_t len() const { return count_; }
  //! Page `i`; `i` must be below `len()`.
  [[nodiscard]] PageNumber get(std::size_t i) const;
  [[nodiscard]] Bytes bytes() const { return bytes_; }

 private:
  PageList(Bytes bytes, std::size_t count) : bytes_(bytes), count_(count) {}

  Bytes bytes_;
  std::size_t count_;
};

//! The writable view of a page list in its reserved slot.
class PageListMut {
 public:
  //! `slot` must hold a count that fits it (as written by `initialize`).
  explicit PageListMut(std::span<std::uint8_t> slot);

  [[nodiscard]] std::size_t len() const;
  //! How many pages the slot can hold.
  [[nodiscard]] std::size_t capacity() const { return (slot_.size() - PageList::HEADER_SIZE) / PageList::ENTRY_SIZE; }
  [[nodiscard]] PageNumber get(std::size_t i) const;
  void clear();
  //! Appends a page; the slot must have room.
  void push(PageNumber page);

 private:
  std::span<std::uint8_t> slot_;
};

template <>
struct Value<AllocatorStateKey> {
  using SelfType = AllocatorStateKey;
  static std::optional<std::size_t> fixed_width() { return 5; }
  //! Tag 0 needs all 5 bytes; tags 1 and 2 look at the tag only.
  static tl::expected<AllocatorStateKey, StorageError> from_bytes(Bytes bytes);
  static std::array<std::uint8_t, 5> as_bytes(const AllocatorStateKey& key);
  static TypeName type_name() { return TypeName::internal("oskel::AllocatorStateKey"); }
  static std::strong_ordering compare(Bytes a, Bytes b);
};

template <>
struct Value<TransactionIdWithPagination> {
  using SelfType = TransactionIdWithPagination;
  static std::optional<std::size_t> fixed_width() { return 16; }
  static tl::expected<TransactionIdWithPagination, StorageError> from_bytes(Bytes bytes);
  static std::array<std::uint8_t, 16> as_bytes(const TransactionIdWithPagination& key);
  static TypeName type_name() { return TypeName::internal("oskel::TransactionIdWithPagination"); }
  static std::strong_ordering compare(Bytes a, Bytes b);
};

template <>
struct Value<StoredSavepointId> {
  using SelfType = StoredSavepointId;
  static std::optional<std::size_t> fixed_width() { return 8; }
  static tl::expected<StoredSavepointId, StorageError> from_bytes(Bytes bytes) {
    auto id = Value<std::uint64_t>::from_bytes(bytes);
    if (!id) return tl::unexpected(std::move(id.error()));
    return StoredSavepointId{*id};
  }
  static std::array<std::uint8_t, 8> as_bytes(StoredSavepointId id) { return Value<std::uint64_t>::as_bytes(id.id); }
  static TypeName type_name() { return TypeName::internal("oskel::SavepointId"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return Value<std::uint64_t>::compare(a, b); }
};

template <>
struct Value<PageList> {
  using SelfType = PageList;
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static tl::expected<PageList, StorageError> from_bytes(Bytes bytes) { return PageList::from_bytes(bytes); }
  static Bytes as_bytes(const PageList& list) { return list.bytes(); }
  static TypeName type_name() { return TypeName::internal("oskel::PageList"); }
};

template <>
struct Value<SerializedSavepoint> {
  using SelfType = SerializedSavepoint;
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  //! A copy; whether the record is well-formed is checked when it is decoded.
  static tl::expected<SerializedSavepoint, StorageError> from_bytes(Bytes bytes) {
    return SerializedSavepoint(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static Bytes as_bytes(const SerializedSavepoint& savepoint) { return savepoint.data(); }
  static TypeName type_name() { return TypeName::internal(std::string(SerializedSavepoint::type_name())); }
};

//! The message with which a system table's definition error becomes
//! Corrupted.
inline constexpr std::string_view SYSTEM_TABLE_CORRUPTED = "Internal error. System table is corrupted";

//! A system table: its name and, as types, its key and value.
template <StorableKey K, StorableValue V>
struct SystemTableDefinition {
  using Key = K;
  using ValueType = V;
  std::string_view name;

  //! The definition stored when the table is first opened: a normal table
  //! of these types, empty.
  [[nodiscard]] tree_store::InternalTableDefinition new_definition() const {
    return tree_store::InternalTableDefinition::create<Value<K>, Value<V>>(tree_store::TableType::Normal,
                                                                            std::nullopt, 0);
  }
  //! Checks a stored definition against this table. Only a damaged file
  //! holds another kind, other types or other widths: Corrupted.
  [[nodiscard]] tl::expected<void, StorageError> check(const tree_store::InternalTableDefinition& stored) const {
    auto matched = stored.check_match<Value<K>, Value<V>>(tree_store::TableType::Normal, std::string(name));
    if (!matched) {
      return tl::unexpected(matched.error().into_storage_error_or_corrupted(std::string(SYSTEM_TABLE_CORRUPTED)));
    }
    return {};
  }
};

inline constexpr SystemTableDefinition<AllocatorStateKey, Bytes> ALLOCATOR_STATE_TABLE{"allocator_state"};
inline constexpr SystemTableDefinition<StoredSavepointId, SerializedSavepoint> SAVEPOINT_TABLE{
    "persistent_savepoints"};
inline constexpr SystemTableDefinition<Unit, StoredSavepointId> NEXT_SAVEPOINT_TABLE{"next_savepoint_id"};
inline constexpr SystemTableDefinition<TransactionIdWithPagination, PageList> DATA_FREED_TABLE{
    "data_pages_unreachable"};
inline constexpr SystemTableDefinition<TransactionIdWithPagination, PageList> SYSTEM_FREED_TABLE{
    "system_pages_unreachable"};
inline constexpr SystemTableDefinition<TransactionIdWithPagination, PageList> DATA_ALLOCATED_TABLE{
    "data_pages_allocated"};

}  // namespace oskel
