#pragma once

// The engine's own tables as a write transaction reaches them: the system
// table of tables (its root is the system root of each commit) and the one
// system table open at a time.
//
// A system table is created the first time a write transaction opens it,
// always with the types of its `SystemTableDefinition`; a stored definition
// of another kind, other types or other widths only comes from a damaged
// file and is Corrupted. An open system table holds the namespace for
// itself: opening a second one before the first is dropped, or letting one
// outlive the namespace, is a fatal error. Dropping it keeps its root and
// entry count until the commit writes them.
//
// System tables record the pages they allocate nowhere (their page tracker
// ignores them) and put the pages they replace on the transaction's list of
// freed system pages. Their reads and writes go straight to the tree: no
// size limits apply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/invariant.hpp"
#include "oskel/system_types.hpp"
#include "oskel/table.hpp"
#include "oskel/tree_store/table_tree.hpp"
#include "oskel/write_scope.hpp"

namespace oskel {

class SystemNamespace;

namespace detail {
void close_system_table(SystemNamespace& tables, const std::string& name,
                        std::optional<tree_store::BtreeHeader> root, std::uint64_t length);
//! Tells the transaction of `tables` that a change of a system table met `error`.
void record_system_failure(SystemNamespace& tables, const StorageError& error);
}  // namespace detail

template <StorableKey K, StorableValue V>
class SystemTable {
 public:
  SystemTable(std::string name, SystemNamespace& tables, tree_store::BtreeMut tree, tree_store::TransactionGuardRef guard)
      : name_(std::move(name)), tables_(&tables), tree_(std::move(tree)), guard_(std::move(guard)) {}
  SystemTable(SystemTable&& other) noexcept
      : name_(std::move(other.name_)),
        tables_(std::exchange(other.tables_, nullptr)),
        tree_(std::move(other.tree_)),
        guard_(std::move(other.guard_)) {}
  SystemTable& operator=(SystemTable&&) = delete;
  SystemTable(const SystemTable&) = delete;
  SystemTable& operator=(const SystemTable&) = delete;
  ~SystemTable() {
    if (tables_ != nullptr) detail::close_system_table(*tables_, name_, tree_.get_root(), len());
  }

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] std::uint64_t len() const { return tree_.get_root() ? tree_.get_root()->length : 0; }

  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> get(const K& key) const {
    const auto key_bytes = Value<K>::as_bytes(key);
    return tree_.get(detail::view_of(key_bytes));
  }
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> insert(const K& key, const V& value) {
    const auto key_bytes = Value<K>::as_bytes(key);
    const auto value_bytes = Value<V>::as_bytes(value);
    return noted(tree_.insert(detail::view_of(key_bytes), detail::view_of(value_bytes)));
  }
  [[nodiscard]] tl::expected<std::optional<AccessGuard>, StorageError> remove(const K& key) {
    const auto key_bytes = Value<K>::as_bytes(key);
    return noted(tree_.remove(detail::view_of(key_bytes)));
  }
  //! A zero-filled slot of `length` bytes under `key`, prepared by
  //! `initialize`, to be filled in place.
  [[nodiscard]] tl::expected<tree_store::AccessGuardMut, StorageError> insert_reserve(
      const K& key, std::uint32_t length, const tree_store::BtreeMut::SlotInitializer& initialize = {}) {
    const auto key_bytes = Value<K>::as_bytes(key);
    return noted(tree_.insert_reserve(detail::view_of(key_bytes), length, initialize));
  }
  //! Overwrites the value of an existing key where it stands.
  [[nodiscard]] tl::expected<void, StorageError> insert_inplace(const K& key, const V& value) {
    const auto key_bytes = Value<K>::as_bytes(key);
    const auto value_bytes = Value<V>::as_bytes(value);
    return noted(tree_.insert_inplace(detail::view_of(key_bytes), detail::view_of(value_bytes)));
  }
  //! The pairs of `range` in key order (its lower end left out unless
  //! `lower_included`); the range keeps the transaction registered while it
  //! lives.
  [[nodiscard]] tl::expected<Range<K, V>, StorageError> range(const KeyRange& range,
                                                              bool lower_included = true) const {
    auto iter = tree_.range(range);
    if (!iter) return tl::unexpected(std::move(iter.error()));
    return Range<K, V>(std::move(*iter), guard_, excluded_lower_of(range, lower_included));
  }
  //! Removes the pairs of `range` that `predicate` accepts, copying pages
  //! rather than editing them.
  [[nodiscard]] tl::expected<ExtractIf<K, V>, StorageError> extract_from_if(
      const KeyRange& range, tree_store::BtreeExtractIf::Predicate predicate) {
    auto iter = tree_.extract_from_if(range, std::move(predicate));
    if (!iter) return tl::unexpected(std::move(iter.error()));
    return ExtractIf<K, V>(std::move(*iter), guard_);
  }

  //! The table's tree, for work the typed calls do not cover.
  [[nodiscard]] tree_store::BtreeMut& tree() { return tree_; }

 private:
  //! A change that failed may have left the tree half done: the
  //! transaction is told, so that it refuses to commit.
  template <class Result>
  [[nodiscard]] Result noted(Result result) {
    if (!result && tables_ != nullptr) detail::record_system_failure(*tables_, result.error());
    return result;
  }

  std::string name_;
  SystemNamespace* tables_;  // null once moved from
  tree_store::BtreeMut tree_;
  tree_store::TransactionGuardRef guard_;
};

class SystemNamespace {
 public:
  //! `freed` is the transaction's list of freed system-tree pages.
  SystemNamespace(WriteScopeRef scope, tree_store::TableTreeMut tree, tree_store::FreedPagesRef freed);
  SystemNamespace(const SystemNamespace&) = delete;
  SystemNamespace& operator=(const SystemNamespace&) = delete;
  ~SystemNamespace();

  //! Opens the system table, creating it when it is new, and marks the
  //! transaction dirty.
  template <StorableKey K, StorableValue V>
  [[nodiscard]] tl::expected<SystemTable<K, V>, StorageError> open_system_table(
      const SystemTableDefinition<K, V>& definition) {
    const std::string name(definition.name);
    auto root = open_raw(name, tree_store::TableTypes::of<Value<K>, Value<V>>());
    if (!root) return tl::unexpected(std::move(root.error()));
    auto ignore = std::make_shared<tree_store::AllocatedPages>(tree_store::page_store::PageTrackerPolicy::ignore());
    return SystemTable<K, V>(
        name, *this,
        tree_store::BtreeMut(root->root, scope_->guard, scope_->mem, freed_, std::move(ignore), layout_of<K, V>()),
        scope_->guard);
  }

  void close_system_table(const std::string& name, std::optional<tree_store::BtreeHeader> root,
                          std::uint64_t length);

  [[nodiscard]] bool table_open() const { return open_; }
  //! The transaction may not commit after `error`.
  void record_failure(const StorageError& error) { scope_->record_failure(error); }
  //! The system table of tables, for the commit and the abort; no system
  //! table may be open.
  [[nodiscard]] tree_store::TableTreeMut& tree();

 private:
  [[nodiscard]] tl::expected<tree_store::TableRoot, StorageError> open_raw(const std::string& name,
                                                                           const tree_store::TableTypes& types);

  WriteScopeRef scope_;
  tree_store::FreedPagesRef freed_;
  tree_store::TableTreeMut tree_;
  bool open_ = false;
};

}  // namespace oskel
