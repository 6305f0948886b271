// The integrity check: the page store rereads the file, a full repair
// rebuilds the allocators from it, and the result is compared with the state
// that was in use. When the file's commit slots, the repair's roots or the
// rebuilt allocators differ, the repaired state is committed.
//
// The repair replaces the allocators wholesale, so nothing else may touch the
// page store meanwhile: the check refuses to start while a transaction,
// table or savepoint shares it, and holds the writer slot while it runs. An
// error after the reread leaves the store latched as failed, so that nothing
// commits over allocators that may be half rebuilt and the next open repairs.

#include "oskel/db/database.hpp"
#include "oskel/db/repair.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"

namespace oskel::db {

namespace {

DatabaseError in_use() {
  return DatabaseError(StorageError::io(IoError::of(
      IoError::Kind::InvalidInput, "the database is in use by a transaction, table or savepoint; the check needs it alone")));
}

}  // namespace

tl::expected<bool, DatabaseError> Database::check_integrity() {
  if (mem_.use_count() != 1 || transaction_tracker_->any_user_read_transaction() ||
      transaction_tracker_->any_savepoint_exists()) {
    return tl::unexpected(in_use());
  }
  if (failed()) return tl::unexpected(DatabaseError(StorageError::previous_io()));
  // The check rereads the file, where a non-durable commit is not yet
  // named: make it durable first rather than lose it.
  if (transaction_tracker_->oldest_live_read_transaction()) {
    auto txn = begin_write();
    if (!txn) return tl::unexpected(DatabaseError(std::move(txn.error()).into_storage_error()));
    if (auto committed = txn->commit(); !committed) return tl::unexpected(DatabaseError(committed.error().storage()));
  }

  // Held to the end, so no writer begins meanwhile and no id handed out
  // later equals the id of the repair's commit.
  const TransactionGuard writer =
      TransactionGuard::new_write(transaction_tracker_, transaction_tracker_->start_write_transaction());
  const auto latch = [this](DatabaseError error) {
    mem_->set_storage_failure();
    return tl::unexpected(std::move(error));
  };

  const auto allocator_hash = mem_->allocator_hash();
  auto consistent = mem_->clear_cache_and_reload();
  if (!consistent) return latch(std::move(consistent.error()));
  const RepairRoots noted{mem_->get_data_root(), mem_->get_system_root(), mem_->get_freed_root()};

  auto repaired = do_repair(mem_, [](RepairSession&) {}, tree_store::multimap_tree_walks());
  if (!repaired) return latch(std::move(repaired.error()));
  const bool clean = *consistent && *repaired == noted && mem_->allocator_hash() == allocator_hash;
  if (!clean) {
    auto last = mem_->get_last_committed_transaction_id();
    if (!last) return latch(DatabaseError(std::move(last.error())));
    if (auto committed = mem_->commit(repaired->data_root, repaired->system_root, repaired->freed_root, *last + 1,
                                      false, true);
        !committed) {
      return latch(DatabaseError(std::move(committed.error())));
    }
  }
  if (auto writable = mem_->begin_writable(); !writable) return latch(DatabaseError(std::move(writable.error())));
  return clean;
}

}  // namespace oskel::db
