#include "oskel/read_transaction.hpp"

namespace oskel {

tl::expected<ReadTransaction, TransactionError> ReadTransaction::create(
    std::shared_ptr<tree_store::page_store::TransactionalMemory> mem, TransactionGuard guard) {
  const auto root = mem->get_data_root();
  auto shared = std::make_shared<TransactionGuard>(std::move(guard));
  auto tree = tree_store::TableTree::create(root, tree_store::page_store::PageHint::None, shared, mem);
  if (!tree) return tl::unexpected(TransactionError(std::move(tree.error())));
  return ReadTransaction(std::move(mem), std::move(shared), std::move(*tree));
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
