#pragma once

// The user tables of one write transaction: which are open, and the table of
// tables that finds, creates, renames and deletes them and keeps the roots
// of closed tables until the commit.
//
// Every operation runs whole under one lock, so tables of one transaction
// may be opened, closed, deleted and renamed from several threads. A name
// is among the open tables exactly while a table of that name is alive, and
// records where it was opened. The namespace must outlive its tables: one
// still open when it goes is a fatal error.
//
// Lock order: the namespace, then the freed pages, then the allocated-pages
// tracker.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/table.hpp"
#include "oskel/tree_store/table_tree.hpp"
#include "oskel/write_scope.hpp"

namespace oskel {

class TableNamespace {
 public:
  //! `freed` and `allocated` are the transaction's records of user-tree
  //! pages, shared with every table opened here.
  TableNamespace(WriteScopeRef scope, tree_store::TableTreeMut tree, tree_store::FreedPagesRef freed,
                 tree_store::AllocatedPagesRef allocated);
  TableNamespace(const TableNamespace&) = delete;
  TableNamespace& operator=(const TableNamespace&) = delete;
  ~TableNamespace();

  //! Opens the table, creating it empty when the name is new. A table open
  //! already fails with where it was opened.
  template <StorableKey K, StorableValue V>
  [[nodiscard]] tl::expected<Table<K, V>, TableError> open_table(
      const TableDefinition<K, V>& definition, std::source_location caller = std::source_location::current()) {
    const std::string name(definition.name);
    auto root = open_raw(name, tree_store::TableType::Normal, TableDefinition<K, V>::types(), caller);
    if (!root) return tl::unexpected(std::move(root.error()));
    return Table<K, V>(name, *this,
                       tree_store::BtreeMut(root->root, scope_->guard, scope_->mem, freed_, allocated_,
                                            layout_of<K, V>()),
                       scope_->guard);
  }
  //! The open of a table of any kind: checks, creates when new, records the
  //! name as open and marks the transaction dirty; answers the table's root
  //! and length (the staged ones when the table was closed before in this
  //! transaction).
  [[nodiscard]] tl::expected<tree_store::TableRoot, TableError> open_raw(const std::string& name,
                                                                         tree_store::TableType kind,
                                                                         const tree_store::TableTypes& types,
                                                                         std::source_location caller);
  //! Called when a table is dropped: the name leaves the open tables and its
  //! root and length are kept for the commit.
  void close_table(const std::string& name, std::optional<tree_store::BtreeHeader> root, std::uint64_t length);

  //! False when there is no table of the name; the transaction is dirty
  //! either way.
  [[nodiscard]] tl::expected<bool, TableError> delete_table(const std::string& name);
  [[nodiscard]] tl::expected<bool, TableError> delete_multimap_table(const std::string& name);
  [[nodiscard]] tl::expected<void, TableError> rename_table(const std::string& name, const std::string& new_name);
  [[nodiscard]] tl::expected<void, TableError> rename_multimap_table(const std::string& name,
                                                                     const std::string& new_name);
  //! Names in bytewise order, tables created in this transaction included.
  [[nodiscard]] tl::expected<std::vector<std::string>, StorageError> list_tables() const;
  [[nodiscard]] tl::expected<std::vector<std::string>, StorageError> list_multimap_tables() const;
  //! Statistics of the table of tables and all its tables.
  [[nodiscard]] tl::expected<tree_store::StorageStats, StorageError> stats() const;

  //! Marks the transaction changed. Without savepoints nothing needs the
  //! transaction's allocated pages any more: their tracking stops.
  void set_dirty();

  //! A change made through a table of this namespace met `error`: the
  //! transaction may no longer commit.
  void record_failure(const StorageError& error);

  [[nodiscard]] bool any_open() const;
  //! The table of tables, for the commit and the abort, which own the
  //! transaction exclusively (no table may be open).
  [[nodiscard]] tree_store::TableTreeMut& tree();

 private:
  void set_dirty_locked();
  //! Records a storage error among table errors as a failed change.
  [[nodiscard]] TableError noted(TableError error);
  [[nodiscard]] tl::expected<bool, TableError> delete_kind(const std::string& name, tree_store::TableType kind);
  [[nodiscard]] tl::expected<void, TableError> rename_kind(const std::string& name, const std::string& new_name,
                                                           tree_store::TableType kind);

  WriteScopeRef scope_;
  tree_store::FreedPagesRef freed_;
  tree_store::AllocatedPagesRef allocated_;
  mutable std::mutex mutex_;
  tree_store::TableTreeMut tree_;                        // guarded by mutex_
  std::map<std::string, std::source_location> open_;  // guarded by mutex_
};

}  // namespace oskel
