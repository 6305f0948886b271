#pragma once

// Multimap tables: each key of type K holds a set of distinct values of type
// V, handed out in ascending order of V's comparison.
//
//   MultimapTable<K, V>          the write transaction's handle; dropping it
//                                closes the table in its namespace, which
//                                keeps the outer root and the value count
//                                until the commit.
//   ReadOnlyMultimapTable<K, V>  a read transaction's handle on its
//                                snapshot; the root page is read once, when
//                                it is opened.
//   ReadOnlyUntypedMultimapTable value count and statistics of a multimap
//                                table of any types.
//   MultimapValue<V>             one key's values, ascending; each value is
//                                a copy of its own, valid after the iterator,
//                                the table and the transaction are gone.
//
// Stored as one outer tree from key to the key's set (see
// tree_store/multimap_format.hpp). A set lives inside the outer leaf while
// its image is shorter than half a page, and in a value subtree of its own
// from the insertion that would make it reach half a page until a removal
// leaves that subtree as one leaf shorter than half a page. The table's
// length counts values; the outer tree's counts keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/table.hpp"
#include "oskel/tree_store/access_guard.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/btree_iters.hpp"
#include "oskel/tree_store/table_error.hpp"
#include "oskel/tree_store/table_tree.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/types.hpp"

namespace oskel {

//! A multimap table named in calls: its name and, as types, its key and its
//! value (which is ordered, so it is a key type too).
template <StorableKey K, StorableKey V>
struct MultimapTableDefinition {
  using Key = K;
  using ValueType = V;
  std::string_view name;

  [[nodiscard]] static tree_store::TableTypes types() { return tree_store::TableTypes::of<Value<K>, Value<V>>(); }
};

//! The outer tree: keys of K, sets of variable width.
template <StorableKey K>
[[nodiscard]] tree_store::TreeLayout multimap_outer_layout() {
  return tree_store::TreeLayout{Value<K>::fixed_width(), std::nullopt, &Value<K>::compare};
}
//! A value subtree: values of V as keys, empty values.
template <StorableKey V>
[[nodiscard]] tree_store::TreeLayout multimap_value_layout() {
  return tree_store::TreeLayout{Value<V>::fixed_width(), std::size_t{0}, &Value<V>::compare};
}

namespace detail {

//! The write side of one multimap table, on stored bytes. Value subtrees are
//! opened for one operation at a time over the outer tree's page store,
//! transaction, freed pages and allocated-pages tracker.
class MultimapTreeMut {
 public:
  MultimapTreeMut(std::optional<tree_store::BtreeHeader> root, std::uint64_t length,
                  const tree_store::TreeLayout& outer, const tree_store::TreeLayout& values,
                  tree_store::TransactionGuardRef guard, std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
                  tree_store::FreedPagesRef freed, tree_store::AllocatedPagesRef allocated);

  //! True when the value was in the key's set already. The caller has
  //! checked the sizes (`check_insert_sizes`).
  [[nodiscard]] tl::expected<bool, StorageError> insert(Bytes key, Bytes value);
  //! True when the value was in the key's set and is gone.
  [[nodiscard]] tl::expected<bool, StorageError> remove(Bytes key, Bytes value);
  //! The same for the key `probe` finds (see Table::remove_probed).
  [[nodiscard]] tl::expected<bool, StorageError> remove_probed(const KeyProbe& probe, Bytes value);

  [[nodiscard]] std::optional<tree_store::BtreeHeader> get_root() const { return outer_.get_root(); }
  //! The number of values over all keys.
  [[nodiscard]] std::uint64_t len() const { return count_; }

 private:
  [[nodiscard]] tree_store::BtreeMut subtree(std::optional<tree_store::BtreeHeader> root) const;
  [[nodiscard]] std::size_t half_page() const { return mem_->get_page_size() / 2; }
  [[nodiscard]] tl::expected<bool, StorageError> insert_into_new_subtree(Bytes key, Bytes value);
  //! Stores the subtree's record, or its root leaf inline when that leaf is
  //! shorter than half a page (the leaf's page is then released).
  [[nodiscard]] tl::expected<void, StorageError> store_after_removal(Bytes key, const tree_store::BtreeHeader& root);
  void release_page(tree_store::page_store::PageNumber page);

  tree_store::BtreeMut outer_;
  std::uint64_t count_;  // changed only once an operation's last write succeeded
  tree_store::TreeLayout values_;
  tree_store::TransactionGuardRef guard_;
  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;
  tree_store::FreedPagesRef freed_;
  tree_store::AllocatedPagesRef allocated_;
};

//! One key's values in ascending order, as copies.
class MultimapValueIter {
 public:
  using Item = tl::expected<AccessGuard, StorageError>;

  //! Nothing to yield.
  explicit MultimapValueIter(tree_store::TransactionGuardRef guard) : guard_(std::move(guard)) {}
  //! The values of `key` in `outer`. An inline set keeps its stored bytes
  //! (and so the outer leaf) for the iterator's life; a value subtree is
  //! scanned from its root and the outer leaf is let go at once.
  [[nodiscard]] static tl::expected<MultimapValueIter, StorageError> create(
      const tree_store::Btree& outer, Bytes key, const tree_store::TreeLayout& values,
      std::shared_ptr<tree_store::page_store::TransactionalMemory> mem, tree_store::TransactionGuardRef guard,
      tree_store::page_store::PageHint hint);

  [[nodiscard]] std::optional<Item> next();
  //! Values not yet yielded.
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

 private:
  struct InlineState {
    AccessGuard stored;
    std::optional<std::size_t> value_width;
    std::size_t next = 0;
    std::size_t count = 0;
  };

  std::variant<std::monostate, InlineState, tree_store::BtreeRangeIter> state_;
  std::uint64_t remaining_ = 0;
  tree_store::TransactionGuardRef guard_;
};

}  // namespace detail

//! The values of one key, ascending; decode each with `value<Value<V>>()`.
template <StorableKey V>
class MultimapValue {
 public:
  using Item = detail::MultimapValueIter::Item;

  explicit MultimapValue(detail::MultimapValueIter iter) : iter_(std::move(iter)) {}

  //! The next value, an error (the scan is then over), or nothing at the end.
  [[nodiscard]] std::optional<Item> next() { return iter_.next(); }
  [[nodiscard]] std::uint64_t remaining() const { return iter_.remaining(); }

 private:
  detail::MultimapValueIter iter_;
};

//! A multimap table opened by a write transaction. It must be dropped before
//! the transaction commits or aborts (the namespace checks this).
template <StorableKey K, StorableKey V>
class MultimapTable {
 public:
  MultimapTable(std::string name, TableNamespace& tables, detail::MultimapTreeMut tree)
      : name_(std::move(name)), tables_(&tables), tree_(std::move(tree)) {}
  MultimapTable(MultimapTable&& other) noexcept
      : name_(std::move(other.name_)), tables_(std::exchange(other.tables_, nullptr)), tree_(std::move(other.tree_)) {}
  MultimapTable& operator=(MultimapTable&&) = delete;
  MultimapTable(const MultimapTable&) = delete;
  MultimapTable& operator=(const MultimapTable&) = delete;
  ~MultimapTable() {
    if (tables_ != nullptr) detail::close_table(*tables_, name_, tree_.get_root(), tree_.len());
  }

  [[nodiscard]] const std::string& name() const { return name_; }

  //! Adds `value` to the key's set: true when it was there already.
  [[nodiscard]] tl::expected<bool, StorageError> insert(const K& key, const V& value) {
    const auto key_bytes = Value<K>::as_bytes(key);
    const auto value_bytes = Value<V>::as_bytes(value);
    if (auto sizes = check_insert_sizes(key_bytes.size(), value_bytes.size()); !sizes) {
      return tl::unexpected(std::move(sizes.error()));
    }
    return noted(tree_.insert(detail::view_of(key_bytes), detail::view_of(value_bytes)));
  }
  //! Takes `value` out of the key's set: true when it was there.
  [[nodiscard]] tl::expected<bool, StorageError> remove(const K& key, const V& value) {
    const auto key_bytes = Value<K>::as_bytes(key);
    const auto value_bytes = Value<V>::as_bytes(value);
    return noted(tree_.remove(detail::view_of(key_bytes), detail::view_of(value_bytes)));
  }
  //! The same for the key `probe` finds, for a key the caller holds only
  //! in pieces (see Table::remove_probed).
  [[nodiscard]] tl::expected<bool, StorageError> remove_probed(const KeyProbe& probe, const V& value) {
    const auto value_bytes = Value<V>::as_bytes(value);
    return noted(tree_.remove_probed(probe, detail::view_of(value_bytes)));
  }
  //! The number of values over all keys.
  [[nodiscard]] std::uint64_t len() const { return tree_.len(); }

 private:
  //! A change that failed may have left the outer tree naming a value
  //! subtree whose pages it already released: the transaction is told, so
  //! that it refuses to commit.
  [[nodiscard]] tl::expected<bool, StorageError> noted(tl::expected<bool, StorageError> result) {
    if (!result && tables_ != nullptr) detail::record_failure(*tables_, result.error());
    return result;
  }

  std::string name_;
  TableNamespace* tables_;  // null once moved from
  detail::MultimapTreeMut tree_;
};

//! A multimap table of a read transaction's snapshot.
template <StorableKey K, StorableKey V>
class ReadOnlyMultimapTable {
 public:
  //! Looks `definition` up in the snapshot's table of tables, checks its
  //! kind and types and reads its root page (a committed page).
  [[nodiscard]] static tl::expected<ReadOnlyMultimapTable, TableError> open(
      const tree_store::TableTree& tables, const MultimapTableDefinition<K, V>& definition,
      tree_store::TransactionGuardRef guard, std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
      tree_store::page_store::PageHint hint = tree_store::page_store::PageHint::Clean) {
    const std::string name(definition.name);
    auto stored = tables.get_table(name, tree_store::TableType::Multimap, MultimapTableDefinition<K, V>::types());
    if (!stored) return tl::unexpected(std::move(stored.error()));
    if (!*stored) return tl::unexpected(TableError::table_does_not_exist(name));
    auto tree = tree_store::Btree::create((*stored)->root(), hint, guard, mem,
                                          multimap_outer_layout<K>());
    if (!tree) return tl::unexpected(TableError::storage(std::move(tree.error())));
    return ReadOnlyMultimapTable(name, std::move(*tree), (*stored)->length(), std::move(guard), std::move(mem));
  }

  [[nodiscard]] const std::string& name() const { return name_; }

  //! The key's values; none for an absent key or an empty table.
  [[nodiscard]] tl::expected<MultimapValue<V>, StorageError> get(const K& key) const {
    const auto key_bytes = Value<K>::as_bytes(key);
    auto iter = detail::MultimapValueIter::create(tree_, detail::view_of(key_bytes), multimap_value_layout<V>(), mem_,
                                                  guard_, tree_.hint());
    if (!iter) return tl::unexpected(std::move(iter.error()));
    return MultimapValue<V>(std::move(*iter));
  }
  //! The number of values over all keys.
  [[nodiscard]] std::uint64_t len() const { return length_; }

 private:
  ReadOnlyMultimapTable(std::string name, tree_store::Btree tree, std::uint64_t length,
                        tree_store::TransactionGuardRef guard,
                        std::shared_ptr<tree_store::page_store::TransactionalMemory> mem)
      : name_(std::move(name)), tree_(std::move(tree)), length_(length), guard_(std::move(guard)), mem_(std::move(mem)) {}

  std::string name_;
  tree_store::Btree tree_;
  std::uint64_t length_;
  tree_store::TransactionGuardRef guard_;
  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;
};

//! A snapshot's multimap table opened without its types: only its value
//! count and statistics.
class ReadOnlyUntypedMultimapTable {
 public:
  //! Looks the multimap table `name` up, checking its kind and alignments.
  [[nodiscard]] static tl::expected<ReadOnlyUntypedMultimapTable, TableError> open(
      const tree_store::TableTree& tables, const std::string& name,
      std::shared_ptr<tree_store::page_store::TransactionalMemory> mem);

  //! The number of values over all keys; reads nothing.
  [[nodiscard]] std::uint64_t len() const { return length_; }
  //! Value subtrees included; all zero for an empty table, which reads no page.
  [[nodiscard]] tl::expected<tree_store::TreeStats, StorageError> stats() const;

 private:
  ReadOnlyUntypedMultimapTable(std::optional<tree_store::BtreeHeader> root, std::uint64_t length,
                               std::optional<std::size_t> key_width, std::optional<std::size_t> value_width,
                               std::shared_ptr<tree_store::page_store::TransactionalMemory> mem)
      : root_(root), length_(length), key_width_(key_width), value_width_(value_width), mem_(std::move(mem)) {}

  std::optional<tree_store::BtreeHeader> root_;
  std::uint64_t length_;
  std::optional<std::size_t> key_width_;
  std::optional<std::size_t> value_width_;
  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;
};

}  // namespace oskel
