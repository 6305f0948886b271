/*
 * Keeps the set of tables a write transaction has open and guards the table tree behind them.
 * Opening a table enters its name in the set and hands out its root; dropping the handle removes
 * the name and stages the new root and length in the tree. Deleting and renaming refuse a name
 * that is in the set. One mutex covers both the set and the tree, while storage failures go to the
 * shared transaction scope.
 */
#include "oskel/table_namespace.hpp"

#include "oskel/invariant.hpp"

namespace oskel {

using tree_store::TableType;

namespace detail {
// These two forwarders let the Table template reach the namespace: its header only declares
// TableNamespace, so it cannot call members itself.
void close_table(TableNamespace& tables, const std::string& name, std::optional<tree_store::BtreeHeader> root,
                 std::uint64_t length) {
  tables.close_table(name, root, length);
}
void record_failure(TableNamespace& tables, const StorageError& error) { tables.record_failure(error); }
}  // namespace detail

TableNamespace::TableNamespace(WriteScopeRef scope, tree_store::TableTreeMut tree, tree_store::FreedPagesRef freed,
                               tree_store::AllocatedPagesRef allocated)
    : scope_(std::move(scope)), freed_(std::move(freed)), allocated_(std::move(allocated)), tree_(std::move(tree)) {}

TableNamespace::~TableNamespace() {
  std::lock_guard lock(mutex_);
  OSKEL_ASSERT_MSG(open_.empty(), "a table outlived its write transaction");
}

tl::expected<tree_store::TableRoot, TableError> TableNamespace::open_raw(const std::string& name, TableType kind,
                                                                         const tree_store::TableTypes& types,
                                                                         std::source_location caller) {
  std::lock_guard lock(mutex_);
  // Looked up before the tree is touched, so one name never has two live handles, whose closing
  // roots would overwrite each other. The error carries the place of the first opening.
  if (auto it = open_.find(name); it != open_.end()) return tl::unexpected(TableError::table_already_open(name, it->second));
  auto root = tree_.get_or_create_table(name, kind, types);
  if (!root) return tl::unexpected(noted(std::move(root.error())));
  open_.emplace(name, caller);
  set_dirty_locked();
  return *root;
}

// Runs from the destructor of Table, which cannot return an error, so a name that is not open is
// an assertion failure.
void TableNamespace::close_table(const std::string& name, std::optional<tree_store::BtreeHeader> root,
                                 std::uint64_t length) {
  std::lock_guard lock(mutex_);
  OSKEL_ASSERT_MSG(open_.erase(name) == 1, "closing a table that is not open");
  tree_.stage_update_table_root(name, root, length);
}

tl::expected<bool, TableError> TableNamespace::delete_table(const std::string& name) {
  return delete_kind(name, TableType::Normal);
}
tl::expected<bool, TableError> TableNamespace::delete_multimap_table(const std::string& name) {
  return delete_kind(name, TableType::Multimap);
}
tl::expected<void, TableError> TableNamespace::rename_table(const std::string& name, const std::string& new_name) {
  return rename_kind(name, new_name, TableType::Normal);
}
tl::expected<void, TableError> TableNamespace::rename_multimap_table(const std::string& name,
                                                                     const std::string& new_name) {
  return rename_kind(name, new_name, TableType::Multimap);
}

tl::expected<bool, TableError> TableNamespace::delete_kind(const std::string& name, TableType kind) {
  std::lock_guard lock(mutex_);
  // Comes ahead of the checks, so even a refused or failed deletion leaves the transaction marked
  // dirty.
  set_dirty_locked();
  if (auto it = open_.find(name); it != open_.end()) return tl::unexpected(TableError::table_already_open(name, it->second));
  auto deleted = tree_.delete_table(name, kind);
  if (!deleted) return tl::unexpected(noted(std::move(deleted.error())));
  return *deleted;
}

tl::expected<void, TableError> TableNamespace::rename_kind(const std::string& name, const std::string& new_name,
                                                           TableType kind) {
  std::lock_guard lock(mutex_);
  set_dirty_locked();
  if (auto it = open_.find(name); it != open_.end()) return tl::unexpected(TableError::table_already_open(name, it->second));
  auto renamed = tree_.rename_table(name, new_name, kind);
  if (!renamed) return tl::unexpected(noted(std::move(renamed.error())));
  return {};
}

void TableNamespace::record_failure(const StorageError& error) { scope_->record_failure(error); }

// Records storage errors only, since those may leave the tree half changed and must stop the
// commit. Others, such as a table already open, go back to the caller and leave the transaction
// usable.
TableError TableNamespace::noted(TableError error) {
  if (error.kind() == TableError::Kind::Storage) scope_->record_failure(error.storage_error());
  return error;
}

tl::expected<std::vector<std::string>, StorageError> TableNamespace::list_tables() const {
  std::lock_guard lock(mutex_);
  return tree_.list_tables(TableType::Normal);
}
tl::expected<std::vector<std::string>, StorageError> TableNamespace::list_multimap_tables() const {
  std::lock_guard lock(mutex_);
  return tree_.list_tables(TableType::Multimap);
}

tl::expected<tree_store::StorageStats, StorageError> TableNamespace::stats() const {
  std::lock_guard lock(mutex_);
  return tree_.stats();
}

void TableNamespace::set_dirty() {
  std::lock_guard lock(mutex_);
  set_dirty_locked();
}

// The caller holds mutex_; the allocation mutex is taken second, and that order must stay the same
// everywhere to avoid deadlock.
void TableNamespace::set_dirty_locked() {
  scope_->dirty = true;
  // While any savepoint exists, the record of allocated pages is kept. Without one, tracking is
  // switched to ignoring, and a policy in another state is left alone.
  if (scope_->tracker && scope_->tracker->any_savepoint_exists()) return;
  std::lock_guard lock(allocated_->mutex);
  if (allocated_->policy.state() == tree_store::page_store::PageTrackerPolicy::State::Tracking) {
    allocated_->policy = tree_store::page_store::PageTrackerPolicy::ignore();
  }
}

bool TableNamespace::any_open() const {
  std::lock_guard lock(mutex_);
  return !open_.empty();
}

// The reference outlives the lock, so the caller then works on the tree unguarded. Requiring that
// no table is open means each handle has already staged its final root.
tree_store::TableTreeMut& TableNamespace::tree() {
  std::lock_guard lock(mutex_);
  OSKEL_ASSERT_MSG(open_.empty(), "a table is still open");
  return tree_;
}

}  // namespace oskel
