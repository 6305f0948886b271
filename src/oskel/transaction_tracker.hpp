#pragma once

// The in-memory register of an open database: which write transaction is
// admitted, which snapshots must stay readable, and which savepoints may
// still be restored. Rebuilt at every open; nothing of it is stored.
//
// Every operation runs whole under `mutex_`, so each is atomic with respect
// to the others (`deallocate_savepoint` is two such steps). Only
// `start_write_transaction` waits: it is the single-writer gate, and it waits
// without time limit until the admitted writer's guard is released. Readers
// never wait for the writer.
//
// A snapshot id stays in `live_read_transactions_` while anything pins it:
// a read transaction reading it, a savepoint that captured it, or a pending
// non-durable commit whose parent it is. The smallest pinned id bounds which
// freed pages a durable commit may give back.
//
// Invariants:
//  1. Every count in `live_read_transactions_` is at least 1.
//  2. Every id in `pending_non_durable_commits_` has a parent, and that parent
//     is pinned once by it.
//  3. `transaction_counter_` only grows: an id is never handed out twice.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/ids.hpp"

namespace oskel {

namespace tree_store::page_store {
class TransactionalMemory;
class Savepoint;
struct ReadSnapshotStart;
}  // namespace tree_store::page_store

class TransactionTracker {
 public:
  //! `last_committed` is the id of the latest commit when the database opens.
  explicit TransactionTracker(TransactionId last_committed = 0) : transaction_counter_(last_committed + 1) {}
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // ---- the writer ----
  //! Waits until no write transaction is admitted, then admits one and
  //! answers its new id.
  [[nodiscard]] TransactionId start_write_transaction();
  //! Frees the writer slot; `id` must be the admitted writer's.
  void end_write_transaction(TransactionId id);

  // ---- snapshots ----
  //! Pins the latest commit (durable or not) and answers its id. The page
  //! store's error is passed on and nothing is pinned.
  [[nodiscard]] tl::expected<TransactionId, StorageError> register_read_transaction(
      const tree_store::page_store::TransactionalMemory& mem);
  //! `register_read_transaction` for a read transaction: pins the latest
  //! commit and, in the same step, starts the page store's snapshot reads,
  //! so the data root and the lease handed back belong to the pinned commit.
  [[nodiscard]] tree_store::page_store::ReadSnapshotStart begin_read_snapshot(
      tree_store::page_store::TransactionalMemory& mem);
  //! Pins the snapshot `id` once more.
  void register_read_transaction(TransactionId id);
  //! Releases one pin of `id`, which must be pinned.
  void deallocate_read_transaction(TransactionId id);
  //! Keeps the parent of a non-durable commit readable until the next
  //! durable commit.
  void register_non_durable_commit(TransactionId id);
  //! After a durable commit: releases the parents of the pending non-durable
  //! commits, oldest first.
  void clear_pending_non_durable_commits();
  //! The smallest pinned snapshot id, if any.
  [[nodiscard]] std::optional<TransactionId> oldest_live_read_transaction() const;
  //! Whether any pin is left other than those of pending non-durable commits.
  [[nodiscard]] bool any_user_read_transaction() const;
  //! How many pins `id` has (0 when none).
  [[nodiscard]] std::uint64_t read_registrations(TransactionId id) const;

  // ---- savepoints ----
  //! A new savepoint id, valid, capturing snapshot `transaction`. The caller
  //! has pinned that snapshot already.
  [[nodiscard]] SavepointId allocate_savepoint(TransactionId transaction);
  //! Pins a stored savepoint's snapshot and makes it valid.
  void register_persistent_savepoint(const tree_store::page_store::Savepoint& savepoint);
  [[nodiscard]] bool is_valid_savepoint(SavepointId id) const;
  [[nodiscard]] bool any_savepoint_exists() const;
  //! (savepoint id, snapshot id) of the valid savepoint with the smallest id.
  [[nodiscard]] std::optional<std::pair<SavepointId, TransactionId>> oldest_savepoint() const;
  //! Forgets the savepoint (no effect if it is not valid), then releases one
  //! pin of `transaction`.
  void deallocate_savepoint(SavepointId savepoint, TransactionId transaction);
  //! Makes every savepoint with an id above `id` invalid; their pins stay
  //! until each savepoint is released.
  void invalidate_savepoints_after(SavepointId id);
  //! Continues savepoint ids after `id`; no savepoint may be valid yet.
  void restore_savepoint_counter_state(SavepointId id);

 private:
  // REQUIRES: mutex_ held.
  void pin(TransactionId id);
  // REQUIRES: mutex_ held.
  void unpin(TransactionId id);

  mutable std::mutex mutex_;
  std::condition_variable writer_released_;  // used with mutex_

  // Guarded by mutex_.
  std::optional<TransactionId> live_write_transaction_;
  TransactionId transaction_counter_;
  std::map<TransactionId, std::uint64_t> live_read_transactions_;
  std::deque<TransactionId> pending_non_durable_commits_;
  SavepointId savepoint_counter_ = 0;
  std::map<SavepointId, TransactionId> valid_savepoints_;
};

//! The handle whose release ends a transaction's registration: a write guard
//! frees the writer slot, a read guard releases its snapshot's pin, a
//! detached guard (for trees outside any transaction) does nothing.
//! Move-only, so a registration ends exactly once.
class TransactionGuard {
 public:
  [[nodiscard]] static TransactionGuard new_write(std::shared_ptr<TransactionTracker> tracker, TransactionId id) {
    return TransactionGuard(std::move(tracker), id, true);
  }
  [[nodiscard]] static TransactionGuard new_read(std::shared_ptr<TransactionTracker> tracker, TransactionId id) {
    return TransactionGuard(std::move(tracker), id, false);
  }
  [[nodiscard]] static TransactionGuard detached() { return TransactionGuard(nullptr, std::nullopt, false); }

  TransactionGuard(TransactionGuard&& other) noexcept
      : tracker_(std::move(other.tracker_)),
        id_(std::exchange(other.id_, std::nullopt)),
        write_transaction_(other.write_transaction_) {}
  TransactionGuard& operator=(TransactionGuard&&) = delete;
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard() { release(); }

  //! The registered id; a detached guard has none (a bug to ask).
  [[nodiscard]] TransactionId id() const;
  [[nodiscard]] bool is_write() const { return write_transaction_; }
  //! Hands the id to the caller, who becomes responsible for ending the
  //! registration; the guard then ends nothing.
  [[nodiscard]] TransactionId leak();

 private:
  TransactionGuard(std::shared_ptr<TransactionTracker> tracker, std::optional<TransactionId> id, bool write)
      : tracker_(std::move(tracker)), id_(id), write_transaction_(write) {}
  void release();

  std::shared_ptr<TransactionTracker> tracker_;
  std::optional<TransactionId> id_;
  bool write_transaction_;
};

}  // namespace oskel
