#pragma once

// Typed tables: a B-tree from key type K to value type V, reached by name
// through a transaction.
//
//   Table<K, V>          the write transaction's handle; dropping it closes
//                        the table in its namespace, which keeps the new
//                        root and length until the commit.
//   ReadOnlyTable<K, V>  a read transaction's handle on its snapshot; the
//                        root page is read once, when it is opened.
//   ReadOnlyUntypedTable length and statistics of a table of any types.
//   Range<K, V>          pairs of a key range in key order.
//   ExtractIf<K, V>      removes the pairs of a key range that a test picks.
//
// Keys and values are handed out as guards that read the stored bytes in
// place and own a share of their page, so they stay readable after the
// table and its transaction are gone. Ranges and extractions hold the
// transaction's registration while they live.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/invariant.hpp"
#include "oskel/tree_store/access_guard.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/btree_extract.hpp"
#include "oskel/tree_store/btree_iters.hpp"
#include "oskel/tree_store/table_error.hpp"
#include "oskel/tree_store/table_tree.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/types.hpp"

namespace oskel {

using tree_store::AccessGuard;
using tree_store::KeyProbe;
using tree_store::KeyRange;
using tree_store::TableError;

//! A table named in calls: its name and, as types, its key and value.
template <StorableKey K, StorableValue V>
struct TableDefinition {
  using Key = K;
  using ValueType = V;
  std::string_view name;

  [[nodiscard]] static tree_store::TableTypes types() { return tree_store::TableTypes::of<Value<K>, Value<V>>(); }
};

//! Largest value, and largest key, one insertion takes: 3 GiB.
inline constexpr std::uint64_t MAX_VALUE_LENGTH = 0xC0000000ULL;
//! Largest key and value together: 3.75 GiB.
inline constexpr std::uint64_t MAX_PAIR_LENGTH = 0xF0000000ULL;

//! The size limits of an insertion: value, then key, then both together.
[[nodiscard]] tl::expected<void, StorageError> check_insert_sizes(std::uint64_t key_length,
                                                                  std::uint64_t value_length);

namespace detail {

//! The stored bytes of `value`; `encoded` must outlive the answer.
template <class Encoded>
[[nodiscard]] Bytes view_of(const Encoded& encoded) {
  return Bytes(encoded.data(), encoded.size());
}

}  // namespace detail

//! The pairs of one key range, in ascending key order.
template <StorableKey K, StorableValue V>
class Range {
 public:
  using Item = tl::expected<std::pair<AccessGuard, AccessGuard>, StorageError>;

  //! `excluded_lower`, when given, is a lower bound that is not part of the
  //! range: a pair with exactly that key is passed over.
  Range(tree_store::BtreeRangeIter iter, tree_store::TransactionGuardRef guard,
        std::optional<std::vector<std::uint8_t>> excluded_lower = std::nullopt)
      : iter_(std::move(iter)), guard_(std::move(guard)), excluded_lower_(std::move(excluded_lower)) {}

  //! (key guard, value guard), an error, or nothing at the end.
  [[nodiscard]] std::optional<Item> next() { return step(true); }
  //! The next pair from the upper end.
  [[nodiscard]] std::optional<Item> next_back() { return step(false); }

 private:
  std::optional<Item> step(bool forward) {
    for (;;) {
      auto item = forward ? iter_.next() : iter_.next_back();
      if (!item) return std::nullopt;
      if (!*item) return Item(tl::unexpect, std::move(item->error()));
      if (excluded_lower_ && std::ranges::equal((*item)->key_bytes(), *excluded_lower_)) {
        excluded_lower_.reset();
        continue;
      }
      return Item((*item)->into_guards());
    }
  }

  tree_store::BtreeRangeIter iter_;
  tree_store::TransactionGuardRef guard_;
  std::optional<std::vector<std::uint8_t>> excluded_lower_;
};

//! The lower bound of `range` as an excluded one, for `Range`.
[[nodiscard]] inline std::optional<std::vector<std::uint8_t>> excluded_lower_of(const KeyRange& range,
                                                                                bool lower_included) {
  if (lower_included || !range.lower) return std::nullopt;
  return std::vector<std::uint8_t>(range.lower->begin(), range.lower->end());
}

//! Removes, one per step, the pairs of a key range that a test accepts.
template <StorableKey K, StorableValue V>
class ExtractIf {
 public:
  using Item = tl::expected<std::pair<AccessGuard, AccessGuard>, StorageError>;

  ExtractIf(tree_store::BtreeExtractIf iter, tree_store::TransactionGuardRef guard)
      : iter_(std::move(iter)), guard_(std::move(guard)) {}

  //! The next removed pair, an error, or nothing at the end.
  [[nodiscard]] std::optional<Item> next() {
    auto item = iter_.next();
    if (!item) return std::nullopt;
    if (!*item) return Item(tl::unexpect, std::move(item->error()));
    return Item((*item)->into_guards());
  }

 private:
  tree_store::BtreeExtractIf iter_;
  tree_store::TransactionGuardRef guard_;
};

class TableNamespace;

namespace detail {
//! Ends a table's stay among the open tables of `tables`.
void close_table(TableNamespace& tables, const std::string& name, std::optional<tree_store::BtreeHeader> root,
                 std::uint64_t length);
//! Tells the transaction of `tables` that a change met `error`.
void record_failure(TableNamespace& tables, const StorageError& error);
}  // namespace detail

//! A table opened by a write transaction. It must be dropped before the
//! transaction commits or aborts (the namespace checks this).
template <StorableKey K, StorableValue V>
class Table {
 public:
  Table(std::string name, TableNamespace& tables, tree_store::BtreeMut tree, tree_store::TransactionGuardRef guard)
      : name_(std::move(name)), tables_(&tables), tree_(std::move(tree)), guard_(std::move(guard)) {}
  Table(Table&& other) noexcept
      : name_(std::move(other.name_)),
        tables_(std::exchange(other.tables_, nullptr)),
        tree_(std::move(other.tree_)),
        guard_(std::move(other.guard_)) {}
  Table& operator=(Table&&) = delete;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    if (tables_ != nullptr) detail::close_table(*tables_, name_, tree_.get_root(), len());
  }

  [[nodiscard]] const std::string& name() const { return name_; }

  //! The previous value of the key, if it had one.
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> insert(const K& key, const V& value) {
    const auto key_bytes = Value<K>::as_bytes(key);
    const auto value_bytes = Value<V>::as_bytes(value);
    return insert_bytes(detail::view_of(key_bytes), detail::view_of(value_bytes));
  }
  //! The removed value, or nothing for an absent key.
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> remove(const K& key) {
    const auto key_bytes = Value<K>::as_bytes(key);
    return noted(tree_.remove(detail::view_of(key_bytes)));
  }

  //! Removes the pair whose key `probe` finds (it orders the key sought
  //! against a stored key, as Value<K>::compare orders keys): for a key the
  //! caller holds only in pieces, which it need not copy together to name
  //! it. The removed value, or nothing when no key is equal.
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> remove_probed(const KeyProbe& probe) {
    auto found = tree_.find_key(probe);
    if (!found) return tl::unexpected(std::move(found.error()));
    if (!*found) return std::optional<AccessGuard>();
    // The key is named by its own stored bytes: the guard keeps them
    // readable, and the removal copies a page the guard shares instead of
    // editing it.
    return noted(tree_.remove((*found)->bytes()));
  }

  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> get(const K& key) const {
    const auto key_bytes = Value<K>::as_bytes(key);
    return tree_.get(detail::view_of(key_bytes));
  }
  //! Pairs whose stored keys lie in `range` (its lower end left out unless
  //! `lower_included`); the table may not change while the range is read
  //! (the range then refuses to go on).
  [[nodiscard]] tl::expected<Range<K, V>, StorageError> range(const KeyRange& range,
                                                              bool lower_included = true) const {
    auto iter = tree_.range(range);
    if (!iter) return tl::unexpected(std::move(iter.error()));
    return Range<K, V>(std::move(*iter), guard_, excluded_lower_of(range, lower_included));
  }
  [[nodiscard]] std::uint64_t len() const { return tree_.get_root() ? tree_.get_root()->length : 0; }

 private:
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> insert_bytes(Bytes key, Bytes value) {
    if (auto sizes = check_insert_sizes(key.size(), value.size()); !sizes) {
      return tl::unexpected(std::move(sizes.error()));
    }
    return noted(tree_.insert(key, value));
  }
  //! A change that failed may have left the tree half done: the
  //! transaction is told, so that it refuses to commit.
  template <class Result>
  [[nodiscard]] Result noted(Result result) {
    if (!result && tables_ != nullptr) detail::record_failure(*tables_, result.error());
    return result;
  }

  std::string name_;
  TableNamespace* tables_;  // null once moved from
  tree_store::BtreeMut tree_;
  tree_store::TransactionGuardRef guard_;
};

//! A table of a read transaction's snapshot.
template <StorableKey K, StorableValue V>
class ReadOnlyTable {
 public:
  //! Looks `definition` up in the snapshot's table of tables, checks its
  //! kind and types and reads its root page (a committed page).
  [[nodiscard]] static tl::expected<ReadOnlyTable, TableError> open(
      const tree_store::TableTree& tables, const TableDefinition<K, V>& definition,
      tree_store::TransactionGuardRef guard, std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
      tree_store::page_store::PageHint hint = tree_store::page_store::PageHint::Clean) {
    const std::string name(definition.name);
    auto stored = tables.get_table(name, tree_store::TableType::Normal, TableDefinition<K, V>::types());
    if (!stored) return tl::unexpected(std::move(stored.error()));
    if (!*stored) return tl::unexpected(TableError::table_does_not_exist(name));
    auto tree = tree_store::Btree::create((*stored)->root(), hint, guard,
                                          std::move(mem), layout_of<K, V>());
    if (!tree) return tl::unexpected(TableError::storage(std::move(tree.error())));
    return ReadOnlyTable(name, std::move(*tree), std::move(guard));
  }

  [[nodiscard]] const std::string& name() const { return name_; }

  //! The stored value, or nothing; an empty table reads no page.
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> get(const K& key) const {
    if (!tree_.get_root()) return std::optional<AccessGuard>();
    const auto key_bytes = Value<K>::as_bytes(key);
    return tree_.get(detail::view_of(key_bytes));
  }
  //! Pairs whose stored keys lie in `range`, its lower end left out unless
  //! `lower_included`.
  [[nodiscard]] tl::expected<Range<K, V>, StorageError> range(const KeyRange& range,
                                                              bool lower_included = true) const {
    auto iter = tree_.range(range);
    if (!iter) return tl::unexpected(std::move(iter.error()));
    return Range<K, V>(std::move(*iter), guard_, excluded_lower_of(range, lower_included));
  }
  [[nodiscard]] tl::expected<Range<K, V>, StorageError> range_all() const { return range(KeyRange::all()); }
  [[nodiscard]] std::uint64_t len() const { return tree_.len(); }

 private:
  ReadOnlyTable(std::string name, tree_store::Btree tree, tree_store::TransactionGuardRef guard)
      : name_(std::move(name)), tree_(std::move(tree)), guard_(std::move(guard)) {}

  std::string name_;
  tree_store::Btree tree_;
  tree_store::TransactionGuardRef guard_;
};

//! A snapshot's table opened without its types: only its length and
//! statistics.
class ReadOnlyUntypedTable {
 public:
  //! Looks the normal table `name` up, checking its kind and alignments.
  [[nodiscard]] static tl::expected<ReadOnlyUntypedTable, TableError> open(
      const tree_store::TableTree& tables, const std::string& name,
      std::shared_ptr<tree_store::page_store::TransactionalMemory> mem);

  //! The entry count; reads nothing.
  [[nodiscard]] std::uint64_t len() const { return root_ ? root_->length : 0; }
  //! All zero for an empty table, which reads no page.
  [[nodiscard]] tl::expected<tree_store::TreeStats, StorageError> stats() const;

 private:
  ReadOnlyUntypedTable(std::optional<tree_store::BtreeHeader> root, std::optional<std::size_t> key_width,
                       std::optional<std::size_t> value_width,
                       std::shared_ptr<tree_store::page_store::TransactionalMemory> mem)
      : root_(root), key_width_(key_width), value_width_(value_width), mem_(std::move(mem)) {}

  std::optional<tree_store::BtreeHeader> root_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;
};

}  // namespace oskel
