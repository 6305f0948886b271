#pragma once

// A snapshot of the user tables at the latest commit, durable or not. While
// the transaction or anything opened from it lives, its snapshot stays
// registered, so no page it can read is released or reused.

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/multimap_table.hpp"
#include "oskel/table.hpp"
#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/table_tree.hpp"

namespace oskel {

class ReadTransaction {
 public:
  //! Builds the snapshot registered under `guard`, started by
  //! `TransactionTracker::begin_read_snapshot`: `root` is the data root of
  //! the commit `guard` pins, and `lease` the snapshot reads begun with it.
  //! On an error the guard's release ends the registration.
  [[nodiscard]] static tl::expected<ReadTransaction, TransactionError> create(
      std::shared_ptr<tree_store::page_store::TransactionalMemory> mem, TransactionGuard guard,
      std::optional<tree_store::BtreeHeader> root, tree_store::page_store::SnapshotLease lease);

  ReadTransaction(ReadTransaction&&) noexcept = default;
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() = default;

  template <StorableKey K, StorableValue V>
  [[nodiscard]] tl::expected<ReadOnlyTable<K, V>, TableError> open_table(const TableDefinition<K, V>& definition) const {
    return ReadOnlyTable<K, V>::open(tree_, definition, guard_, mem_, hint_);
  }
  template <StorableKey K, StorableKey V>
  [[nodiscard]] tl::expected<ReadOnlyMultimapTable<K, V>, TableError> open_multimap_table(
      const MultimapTableDefinition<K, V>& definition) const {
    return ReadOnlyMultimapTable<K, V>::open(tree_, definition, guard_, mem_, hint_);
  }
  //! A table of any types, for its length and statistics.
  [[nodiscard]] tl::expected<ReadOnlyUntypedTable, TableError> open_untyped_table(const std::string& name) const;
  [[nodiscard]] tl::expected<std::vector<std::string>, StorageError> list_tables() const;
  [[nodiscard]] tl::expected<std::vector<std::string>, StorageError> list_multimap_tables() const;

  //! Ends the transaction. Refused with "Transaction still in use" while a
  //! table or range opened from it lives; the error hands it back.
  [[nodiscard]] tl::expected<void, TransactionError> close() &&;

  [[nodiscard]] std::string debug() const { return "ReadTransaction"; }

  //! The snapshot's table of tables (for the layers that add table kinds).
  [[nodiscard]] const tree_store::TableTree& table_tree() const { return tree_; }
  [[nodiscard]] const tree_store::TransactionGuardRef& guard() const { return guard_; }
  [[nodiscard]] const std::shared_ptr<tree_store::page_store::TransactionalMemory>& mem() const { return mem_; }

 private:
  ReadTransaction(std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
                  tree_store::TransactionGuardRef guard, tree_store::page_store::PageHint hint,
                  tree_store::TableTree tree)
      : mem_(std::move(mem)),
        guard_(std::move(guard)),
        hint_(hint),
        tree_(std::move(tree)),
        own_holders_(guard_.use_count()) {}

  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;
  //! The guard's holders (the transaction, its tables and ranges) keep the
  //! snapshot registered and its lease running; see ReadSnapshot.
  tree_store::TransactionGuardRef guard_;
  //! Clean, with the lease: the tables read their pages from the mapping.
  tree_store::page_store::PageHint hint_;
  tree_store::TableTree tree_;
  //! Holders of the guard that belong to the transaction itself (it and its
  //! table of tables); any more are tables or ranges opened from it.
  long own_holders_;
};

}  // namespace oskel
