/*
 * Holds the parts of the table layer that need no key or value types: the size check each typed
 * insertion passes before its tree is changed, and the untyped read handle, which keeps root and
 * widths from opening and walks pages only for statistics.
 */
#include "oskel/table.hpp"

namespace oskel {

tl::expected<void, StorageError> check_insert_sizes(std::uint64_t key_length, std::uint64_t value_length) {
  if (value_length > MAX_VALUE_LENGTH) return tl::unexpected(StorageError::value_too_large(value_length));
  if (key_length > MAX_VALUE_LENGTH) return tl::unexpected(StorageError::value_too_large(key_length));
  // Two lengths that pass alone can fail together: 2 GiB plus 2 GiB exceeds 3.75 GiB. The sum
  // cannot wrap, as both are capped by now.
  if (key_length + value_length > MAX_PAIR_LENGTH) {
    return tl::unexpected(StorageError::value_too_large(key_length + value_length));
  }
  return {};
}

tl::expected<ReadOnlyUntypedTable, TableError> ReadOnlyUntypedTable::open(
    const tree_store::TableTree& tables, const std::string& name,
    std::shared_ptr<tree_store::page_store::TransactionalMemory> mem) {
  auto stored = tables.get_table_untyped(name, tree_store::TableType::Normal);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!*stored) return tl::unexpected(TableError::table_does_not_exist(name));
  return ReadOnlyUntypedTable((*stored)->root(), (*stored)->fixed_key_width(), (*stored)->fixed_value_width(),
                              std::move(mem));
}

tl::expected<tree_store::TreeStats, StorageError> ReadOnlyUntypedTable::stats() const {
  if (!root_) return tree_store::TreeStats{};
  return tree_store::btree_stats(root_->root, *mem_, key_width_, value_width_);
}

}  // namespace oskel
