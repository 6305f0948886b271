// Compacting the file: passes of relocating transactions, each followed by
// two empty commits that give the pages it left behind back to the
// allocator, until a pass moves nothing. The page store shortens the file
// at each commit that leaves free space at its end.
//
// Every pass is committed on its own: an error in a later pass leaves the
// earlier ones in the file, which stays consistent.

#include <string>

#include "oskel/db/database.hpp"

namespace oskel::db {

namespace {

StorageError begin_error(TransactionError error) { return std::move(error).into_storage_error(); }

}  // namespace

tl::expected<bool, StorageError> Database::release_freed_pages(int commits) const {
  for (int i = 0; i < commits; ++i) {
    auto txn = begin_write();
    if (!txn) return tl::unexpected(begin_error(std::move(txn.error())));
    txn->set_durability(CommitDurability::SyncTwoPhase);
    if (auto committed = txn->commit(); !committed) return tl::unexpected(committed.error().storage());
  }
  auto txn = begin_write();
  if (!txn) return tl::unexpected(begin_error(std::move(txn.error())));
  auto pending = txn->pending_free_pages();
  if (!pending) return tl::unexpected(std::move(pending.error()));
  if (auto aborted = txn->abort(); !aborted) return tl::unexpected(std::move(aborted.error()));
  if (!*pending) return true;
  if (transaction_tracker_->any_user_read_transaction()) return false;
  return tl::unexpected(StorageError::corrupted("freed-page records are still waiting after " +
                                                std::to_string(commits) + " durable commits without a reader"));
}

tl::expected<bool, CompactionError> Database::compact() {
  // Readers and savepoints count here, and so does anything else sharing
  // the page store: a write transaction alive on this thread would make the
  // first `begin_write` below wait for ever. The pin that a pending
  // non-durable commit keeps on its parent is no reader; the commits below
  // release it.
  if (mem_.use_count() != 1 || transaction_tracker_->any_user_read_transaction()) {
    return tl::unexpected(CompactionError::transaction_in_progress());
  }

  {
    auto txn = begin_write();
    if (!txn) return tl::unexpected(begin_error(std::move(txn.error())));
    auto persistent = txn->any_persistent_savepoint();
    if (!persistent) return tl::unexpected(std::move(persistent.error()));
    if (*persistent) return tl::unexpected(CompactionError::persistent_savepoint_exists());
    if (transaction_tracker_->any_savepoint_exists()) {
      return tl::unexpected(CompactionError::ephemeral_savepoint_exists());
    }
    txn->set_durability(CommitDurability::SyncTwoPhase);
    if (auto committed = txn->commit(); !committed) return tl::unexpected(committed.error().storage());
  }
  auto released = release_freed_pages(1);
  if (!released) return tl::unexpected(std::move(released.error()));
  if (!*released) return tl::unexpected(CompactionError::transaction_in_progress());

  bool compacted = false;
  while (true) {
    bool progress = false;
    {
      auto txn = begin_write();
      if (!txn) return tl::unexpected(begin_error(std::move(txn.error())));
      auto moved = txn->compact_pages();
      if (!moved) return tl::unexpected(std::move(moved.error()));
      progress = *moved;
      if (progress) {
        if (auto committed = txn->commit(); !committed) return tl::unexpected(committed.error().storage());
      } else if (auto aborted = txn->abort(); !aborted) {
        return tl::unexpected(std::move(aborted.error()));
      }
    }
    released = release_freed_pages(2);
    if (!released) return tl::unexpected(std::move(released.error()));
    if (!*released) return tl::unexpected(CompactionError::transaction_in_progress());
    if (!progress) return compacted;
    compacted = true;
  }
}

}  // namespace oskel::db
