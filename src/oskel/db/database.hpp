#pragma once

// One open database file: the page store and the transaction tracker that
// every transaction shares. Opening brings the file back to a consistent
// state after a crash (loading the saved allocator state, or repairing);
// releasing the database makes a closing commit that saves the allocator
// state, so that the next open needs no repair.
//
// A Database may be used from several threads at once: `begin_write` waits
// while another write transaction lives, `begin_read` never waits.
//
// Transaction ids: with t the last commit when the open is done, the open's
// own throw-away transaction takes t + 2 and the first `begin_write` t + 3.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "oskel/db/builder.hpp"
#include "oskel/db/storage_backend.hpp"
#include "oskel/error.hpp"
#include "oskel/read_transaction.hpp"
#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/write_transaction.hpp"

namespace oskel::db {

class Database {
 public:
  //! Opens the file at `path` (or where a link there leads), creating it
  //! (mode 0600, missing directories 0700) when absent or empty, with the
  //! builder's defaults. A new file takes its name only once it is whole;
  //! anything under the name that is neither a database nor where one may
  //! be made is refused ("oskel/db/database_file.hpp"). A file locked by
  //! another process is waited for a little; one still locked then, or
  //! locked in this process, gives DatabaseAlreadyOpen. Every error names
  //! the file.
  [[nodiscard]] static tl::expected<Database, DatabaseError> create(const std::filesystem::path& path);
  //! The open sequence over any byte store (both file entry points use it).
  [[nodiscard]] static tl::expected<Database, DatabaseError> new_database(
      std::unique_ptr<StorageBackend> backend, bool allow_initialize, std::size_t page_size,
      std::optional<std::uint64_t> region_size, std::size_t read_cache_size_bytes,
      std::size_t write_cache_size_bytes, Builder::RepairCallback repair_callback, bool file_format_v3);

  Database(Database&& other) noexcept = default;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  //! The closing commit (empty, two-phase, saving the allocator state)
  //! unless the last commit saved it already or the store has failed; a
  //! failure is not reported: the next open recovers as after a crash.
  ~Database();

  //! Waits until no other write transaction lives. Fails at once with
  //! PreviousIo once the store has failed.
  [[nodiscard]] tl::expected<WriteTransaction, TransactionError> begin_write() const;
  //! A snapshot of the latest commit, durable or not; never waits.
  [[nodiscard]] tl::expected<ReadTransaction, TransactionError> begin_read() const;

  // ---- operations that need the database to themselves ----
  // No other transaction, table or savepoint may be alive while one runs,
  // and none may begin: they are refused when one is alive at the start
  // (the upgrade waits for a write transaction instead), and compaction and
  // upgrade stop when a reader appears meanwhile.

  //! Moves pages towards the start of the file in passes of committed
  //! transactions, so that later commits can shorten it. True when a pass
  //! moved anything, false when the file was compact already.
  [[nodiscard]] tl::expected<bool, CompactionError> compact();
  //! Compares a full repair with the state in use. True when nothing needed
  //! repair (nothing is committed); false when the repaired state was
  //! committed, with the id after that of the commit the repair kept. A pending
  //! non-durable commit is first made durable, since the check rereads the
  //! file.
  [[nodiscard]] tl::expected<bool, DatabaseError> check_integrity();
  //! Converts a format-2 file to format 3; false when it has format 3.
  [[nodiscard]] tl::expected<bool, UpgradeError> upgrade();

  //! The bytes of the file's pages held in memory now: the read cache and
  //! the write buffer (each within the size the builder set) and the page
  //! buffers kept for reuse.
  [[nodiscard]] std::size_t cached_bytes() const { return mem_->cached_bytes(); }
  //! The most cached_bytes() has been since the open or the last
  //! reset_cached_peak(), which starts it afresh from what is held now.
  [[nodiscard]] std::size_t cached_peak() const { return mem_->cached_peak(); }
  void reset_cached_peak() const { mem_->reset_cached_peak(); }

  [[nodiscard]] std::string debug() const { return "Database"; }

 private:
  Database(std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
           std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), transaction_tracker_(std::move(tracker)) {}

  [[nodiscard]] bool failed() const;
  void close();
  //! `commits` empty durable two-phase commits, which give back every freed
  //! page that no reader still sees, then a check that none still waits.
  //! False when one does because a read transaction appeared meanwhile;
  //! Corrupted when one does without a reader (records no commit releases).
  [[nodiscard]] tl::expected<bool, StorageError> release_freed_pages(int commits) const;

  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;  // null once moved from
  std::shared_ptr<TransactionTracker> transaction_tracker_;
};

}  // namespace oskel::db
