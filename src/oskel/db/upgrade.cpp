// Converting a file from format 2 to format 3. Format 3 records freed pages
// in system tables and keeps the allocator state only in "allocator_state",
// so the conversion needs a file with no freed-page record left in the
// legacy freed tree: two empty commits release them all while nothing else
// holds the database. The page store then rewrites both commit slots with
// the new version, in two phases, and gives up the region tracker page.

#include "oskel/db/database.hpp"

namespace oskel::db {

using tree_store::page_store::FILE_FORMAT_VERSION3;

tl::expected<bool, UpgradeError> Database::upgrade() {
  if (mem_->file_format() == FILE_FORMAT_VERSION3) return false;
  if (failed()) return tl::unexpected(UpgradeError(StorageError::previous_io()));

  {
    const TransactionId id = transaction_tracker_->start_write_transaction();
    WriteTransaction txn(TransactionGuard::new_write(transaction_tracker_, id), transaction_tracker_, mem_);
    auto persistent = txn.any_persistent_savepoint();
    if (!persistent) return tl::unexpected(std::move(persistent.error()));
    if (*persistent) return tl::unexpected(UpgradeError::persistent_savepoint_exists());
    if (auto aborted = txn.abort(); !aborted) return tl::unexpected(std::move(aborted.error()));
  }
  if (transaction_tracker_->any_savepoint_exists()) return tl::unexpected(UpgradeError::ephemeral_savepoint_exists());
  if (transaction_tracker_->any_user_read_transaction()) {
    return tl::unexpected(UpgradeError::transaction_in_progress());
  }

  auto released = release_freed_pages(2);
  if (!released) return tl::unexpected(std::move(released.error()));
  if (!*released) return tl::unexpected(UpgradeError::transaction_in_progress());

  // Anything else still sharing the page store (a table kept after its
  // transaction, say) would go on reading through the old format.
  if (mem_.use_count() != 1) return tl::unexpected(UpgradeError::transaction_in_progress());
  if (auto upgraded = mem_->upgrade_to_v3(); !upgraded) return tl::unexpected(std::move(upgraded.error()));
  return true;
}

}  // namespace oskel::db
