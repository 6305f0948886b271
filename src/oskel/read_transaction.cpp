#include "oskel/read_transaction.hpp"

#include "oskel/tree_store/multimap_tree_walks.hpp"

namespace oskel {

namespace {

//! What the transaction's guard handle holds: the registration of the
//! snapshot and the lease of the handles it reads from the file mapping.
//! The last holder's release ends the lease first, then the registration
//! (from then on the snapshot's pages may be freed and reused), and lets go
//! of the page store last, so the mapping outlives every running lease.
struct ReadSnapshot {
  ReadSnapshot(std::shared_ptr<tree_store::page_store::TransactionalMemory> m, TransactionGuard g,
               tree_store::page_store::SnapshotLease l)
      : mem(std::move(m)), guard(std::move(g)), lease(std::move(l)) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() { mem->end_snapshot_reads(std::move(lease)); }

  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem;
  TransactionGuard guard;
  tree_store::page_store::SnapshotLease lease;
};

}  // namespace

tl::expected<ReadTransaction, TransactionError> ReadTransaction::create(
    std::shared_ptr<tree_store::page_store::TransactionalMemory> mem, TransactionGuard guard,
    std::optional<tree_store::BtreeHeader> root, tree_store::page_store::SnapshotLease lease) {
  auto snapshot = std::make_shared<ReadSnapshot>(mem, std::move(guard), std::move(lease));
  const auto hint = tree_store::page_store::PageHint::snapshot(snapshot->lease.ref());
  tree_store::TransactionGuardRef shared = std::move(snapshot);
  auto tree = tree_store::TableTree::create(root, hint, shared, mem,
                                            tree_store::multimap_tree_walks());
  if (!tree) return tl::unexpected(TransactionError(std::move(tree.error())));
  return ReadTransaction(std::move(mem), std::move(shared), hint, std::move(*tree));
}

tl::expected<ReadOnlyUntypedTable, TableError> ReadTransaction::open_untyped_table(const std::string& name) const {
  return ReadOnlyUntypedTable::open(tree_, name, mem_);
}

tl::expected<std::vector<std::string>, StorageError> ReadTransaction::list_tables() const {
  return tree_.list_tables(tree_store::TableType::Normal);
}

tl::expected<std::vector<std::string>, StorageError> ReadTransaction::list_multimap_tables() const {
  return tree_.list_tables(tree_store::TableType::Multimap);
}

tl::expected<void, TransactionError> ReadTransaction::close() && {
  if (guard_.use_count() > own_holders_) {
    return tl::unexpected(
        TransactionError::read_transaction_still_in_use(std::make_shared<ReadTransaction>(std::move(*this))));
  }
  ReadTransaction released(std::move(*this));
  return {};
}

}  // namespace oskel
