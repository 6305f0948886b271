/*
 * Enforces that a write transaction has at most one system table open. The flag `open_` goes up in
 * `open_raw` and comes down when the table's destructor calls back through
 * `detail::close_system_table`, which also hands over the table's final root and length. Until
 * then `tree()` and the destructor stop on their assertions.
 */
#include "oskel/system_namespace.hpp"

namespace oskel {

namespace detail {
// `SystemTable` is defined in the header while `SystemNamespace` is only declared there, so its
// members reach the namespace through these free functions.
void close_system_table(SystemNamespace& tables, const std::string& name,
                        std::optional<tree_store::BtreeHeader> root, std::uint64_t length) {
  tables.close_system_table(name, root, length);
}
void record_system_failure(SystemNamespace& tables, const StorageError& error) { tables.record_failure(error); }
}  // namespace detail

SystemNamespace::SystemNamespace(WriteScopeRef scope, tree_store::TableTreeMut tree, tree_store::FreedPagesRef freed)
    : scope_(std::move(scope)), freed_(std::move(freed)), tree_(std::move(tree)) {}

SystemNamespace::~SystemNamespace() { OSKEL_ASSERT_MSG(!open_, "a system table outlived its write transaction"); }

tl::expected<tree_store::TableRoot, StorageError> SystemNamespace::open_raw(const std::string& name,
                                                                            const tree_store::TableTypes& types) {
  OSKEL_ASSERT_MSG(!open_, "another system table is still open");
  auto root = tree_.get_or_create_table(name, tree_store::TableType::Normal, types);
  if (!root) return tl::unexpected(root.error().into_storage_error_or_corrupted(std::string(SYSTEM_TABLE_CORRUPTED)));
  // Both flags change only after the lookup succeeded: a failed open leaves no table counted as
  // open, so a later open still passes the assertion.
  scope_->dirty = true;
  open_ = true;
  return *root;
}

void SystemNamespace::close_system_table(const std::string& name, std::optional<tree_store::BtreeHeader> root,
                                         std::uint64_t length) {
  OSKEL_ASSERT_MSG(open_, "closing a system table that is not open");
  tree_.stage_update_table_root(name, root, length);
  open_ = false;
}

tree_store::TableTreeMut& SystemNamespace::tree() {
  OSKEL_ASSERT_MSG(!open_, "a system table is still open");
  return tree_;
}

}  // namespace oskel
