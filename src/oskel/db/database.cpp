/*
 * Opens, creates and closes databases. A path goes through open_or_create, which writes the
 * complete image of a new file before opening it, while a descriptor goes straight to
 * new_database, which may initialise an empty file in place. new_database loads or rebuilds the
 * allocator state where needed, makes the page store writable, then creates the transaction
 * tracker and fills it with the stored savepoints. Afterwards the Database and its transactions
 * share the page store and tracker through shared pointers, and the destructor's close may add one
 * last commit.
 */
#include "oskel/db/database.hpp"

#include <exception>

#include "oskel/db/allocator_state_tree.hpp"
#include "oskel/db/database_file.hpp"
#include "oskel/db/repair.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"

namespace oskel::db {

using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::FileBackend;
using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::TransactionalMemory;

namespace {

//! A byte store in memory that outlives the page store it is lent to.
class LentBytes final : public StorageBackend {
 public:
  // The page store takes sole ownership of its backend and destroys it along with itself. This
  // wrapper gives it something to own, while the caller's shared pointer keeps the bytes readable
  // afterwards.
  explicit LentBytes(std::shared_ptr<InMemoryBackend> bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::string debug() const override { return bytes_->debug(); }
  [[nodiscard]] tl::expected<std::uint64_t, IoError> len() const override { return bytes_->len(); }
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                      std::size_t len) const override {
    return bytes_->read(offset, len);
  }
  [[nodiscard]] tl::expected<void, IoError> set_len(std::uint64_t len) override { return bytes_->set_len(len); }
  [[nodiscard]] tl::expected<void, IoError> sync_data(bool eventual) override { return bytes_->sync_data(eventual); }
  [[nodiscard]] tl::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return bytes_->write(offset, data);
  }

 private:
  std::shared_ptr<InMemoryBackend> bytes_;
};

//! The bytes of a new, empty database file made with `settings`, closed
//! cleanly: what a new file is written with.
tl::expected<std::vector<std::uint8_t>, DatabaseError> new_file_image(const Builder& settings) {
  auto bytes = std::make_shared<InMemoryBackend>();
  {
    // The page store lives only inside this block. Its destruction finishes the file, so the
    // length and contents must be read after the block, not within it.
    auto made = TransactionalMemory::create(std::make_unique<LentBytes>(bytes), true, settings.page_size,
                                            settings.region_size, settings.read_cache_size_bytes,
                                            settings.write_cache_size_bytes, settings.file_format_v3);
    if (!made) return tl::unexpected(std::move(made.error()));
  }
  auto len = bytes->len();
  if (!len) return tl::unexpected(DatabaseError(StorageError::io(std::move(len.error()))));
  auto image = bytes->read(0, *len);
  if (!image) return tl::unexpected(DatabaseError(StorageError::io(std::move(image.error()))));
  return std::move(*image);
}

//! Loads the allocator state the last commit saved, if it saved a usable
//! one; false when there is none.
tl::expected<bool, StorageError> load_saved_allocator_state(const std::shared_ptr<TransactionalMemory>& mem) {
  auto saved = get_allocator_state_table(mem);
  if (!saved) return tl::unexpected(std::move(saved.error()));
  // No table is an ordinary outcome, not an error: the caller answers it with a repair. An error
  // while reading or loading the table fails the open instead.
  if (!*saved) return false;
  AllocatorStateTree table(**saved);
  if (auto loaded = mem->load_allocator_state(table); !loaded) return tl::unexpected(std::move(loaded.error()));
  return true;
}

//! Registers every stored savepoint in the tracker (valid, its snapshot
//! pinned) and continues savepoint ids after the stored counter.
tl::expected<void, StorageError> reload_persistent_savepoints(WriteTransaction& txn, TransactionTracker& tracker) {
  auto next = txn.next_persistent_savepoint_id();
  if (!next) return tl::unexpected(std::move(next.error()));
  // Without a stored counter the tracker keeps the one it has.
  if (*next) tracker.restore_savepoint_counter_state(**next);
  auto ids = txn.list_persistent_savepoints();
  if (!ids) return tl::unexpected(std::move(ids.error()));
  for (const SavepointId id : *ids) {
    auto savepoint = txn.get_persistent_savepoint(id);
    if (!savepoint) {
      // A storage error is passed on as it is. Any other kind means that the list names a
      // savepoint whose record cannot be obtained, so it is reported as corruption.
      if (savepoint.error().kind() == SavepointError::Kind::Storage) return tl::unexpected(savepoint.error().storage());
      return tl::unexpected(StorageError::corrupted("listed savepoint " + std::to_string(id) + " cannot be read"));
    }
    tracker.register_persistent_savepoint(savepoint->record());
  }
  return {};
}

//! Opens the database file at `path`, or makes a new one there
//! ("oskel/db/database_file.hpp").
tl::expected<Database, DatabaseError> open_or_create(const Builder& settings, const std::filesystem::path& path) {
  // Initialising is not allowed here (the false argument): the file either needed no creation or
  // has just received the whole image.
  const auto open = [&settings](std::unique_ptr<FileBackend> backend) {
    return Database::new_database(std::move(backend), false, settings.page_size, settings.region_size,
                                  settings.read_cache_size_bytes, settings.write_cache_size_bytes,
                                  settings.repair_callback, settings.file_format_v3);
  };
  // A new file is written whole, from the bytes of a new database made in
  // memory, under its temporary name, and only then takes its own name; or
  // into the empty file under the name, where that cannot be replaced.
  // Another round is needed only when another process put its own new
  // file in place meanwhile.
  constexpr int ROUNDS = 3;
  for (int round = 1;; ++round) {
    // With no mapped size set, the read cache size stands in for it, 966,367,638 bytes under the
    // default settings.
    auto file = open_database_file(path, true, settings.mapped_size_bytes.value_or(settings.read_cache_size_bytes));
    if (!file) return tl::unexpected(std::move(file.error()));
    if (!file->pending) return open(std::move(file->backend));
    NewDatabaseFile& pending = *file->pending;
    auto image = new_file_image(settings);
    if (!image) return tl::unexpected(std::move(image.error()));
    // Used only to name the file in an error: the target when writing in place, otherwise the
    // temporary file.
    const std::filesystem::path& written = pending.in_place() ? pending.target : pending.temp;
    if (auto made = write_new_file(*file->backend, *image); !made) {
      return tl::unexpected(std::move(made.error()).in_file(written.string()));
    }
    // An in-place file already has its final name, so the placing step is skipped.
    if (pending.in_place()) return open(std::move(file->backend));
    auto placed = place_new_file(pending);
    if (!placed) return tl::unexpected(std::move(placed.error()));
    switch (*placed) {
      case Placement::Placed:
        return open(std::move(file->backend));
      case Placement::WriteInPlace:
        // The target could not be replaced, so the same image is written a second time, now
        // through the backend of the file under the final name. That backend is the one opened;
        // the one for the temporary file is dropped on return.
        if (auto made = write_new_file(*pending.replaced, *image); !made) {
          return tl::unexpected(std::move(made.error()).in_file(pending.target.string()));
        }
        return open(std::move(pending.replaced));
      case Placement::TakenMeanwhile:
        // Leaves only the switch. The next round starts again from open_database_file, which may
        // now find the other process's file and need no creation.
        break;
    }
    // Rounds 1 and 2 may loop; losing the name in round 3 as well gives up and reports the
    // database as already open.
    if (round == ROUNDS) return tl::unexpected(DatabaseError::database_already_open());
  }
}

}  // namespace

tl::expected<Database, DatabaseError> Database::create(const std::filesystem::path& path) {
  return Builder{}.create(path);
}

tl::expected<Database, DatabaseError> Builder::create(const std::filesystem::path& path) const {
  auto db = open_or_create(*this, path);
  if (!db) return tl::unexpected(std::move(db.error()).in_file(path.string()));
  return db;
}

tl::expected<Database, DatabaseError> Builder::create_file(int fd) const {
  auto backend = lock_database_file(fd, mapped_size_bytes.value_or(read_cache_size_bytes));
  if (!backend) return tl::unexpected(std::move(backend.error()));
  // Unlike the path route, this one allows initialising, so an empty descriptor becomes a database
  // directly.
  return Database::new_database(std::move(*backend), true, page_size, region_size, read_cache_size_bytes,
                                write_cache_size_bytes, repair_callback, file_format_v3);
}

tl::expected<Database, DatabaseError> Database::new_database(std::unique_ptr<StorageBackend> backend,
                                                             bool allow_initialize, std::size_t page_size,
                                                             std::optional<std::uint64_t> region_size,
                                                             std::size_t read_cache_size_bytes,
                                                             std::size_t write_cache_size_bytes,
                                                             Builder::RepairCallback repair_callback,
                                                             bool file_format_v3) {
  auto created = TransactionalMemory::create(std::move(backend), allow_initialize, page_size, region_size,
                                             read_cache_size_bytes, write_cache_size_bytes, file_format_v3);
  if (!created) return tl::unexpected(std::move(created.error()));
  const std::shared_ptr<TransactionalMemory> mem(std::move(*created));

  auto needs_repair = mem->needs_repair();
  if (!needs_repair) return tl::unexpected(DatabaseError(std::move(needs_repair.error())));
  // Format 3 keeps its allocator state only in the system tables, so every
  // open reloads or rebuilds it.
  if (*needs_repair || mem->file_format() == FILE_FORMAT_VERSION3) {
    auto loaded = load_saved_allocator_state(mem);
    if (!loaded) return tl::unexpected(DatabaseError(std::move(loaded.error())));
    if (!*loaded) {
      RepairSession session(0.0);
      // The callback hears of progress 0.0 before the repair starts, so it can refuse before any
      // repair work is done.
      repair_callback(session);
      if (session.aborted()) return tl::unexpected(DatabaseError::repair_aborted());
      auto roots = do_repair(mem, repair_callback, tree_store::multimap_tree_walks());
      if (!roots) return tl::unexpected(std::move(roots.error()));
      auto last = mem->get_last_committed_transaction_id();
      if (!last) return tl::unexpected(DatabaseError(std::move(last.error())));
      // The rebuilt roots are committed under the id after the last committed one: if that was 41,
      // this commit is 42.
      if (auto committed = mem->commit(roots->data_root, roots->system_root, roots->freed_root, *last + 1, false, true);
          !committed) {
        return tl::unexpected(DatabaseError(std::move(committed.error())));
      }
    }
  }
  // This comes after loading or repairing, so the store becomes writable only once its allocator
  // state is in place.
  if (auto writable = mem->begin_writable(); !writable) return tl::unexpected(DatabaseError(std::move(writable.error())));

  // Read afresh rather than reused from above, because a repair has just committed a newer id and
  // the tracker must start from that one.
  auto last = mem->get_last_committed_transaction_id();
  if (!last) return tl::unexpected(DatabaseError(std::move(last.error())));
  // Declared before the transaction below, so an early return destroys that transaction first. The
  // destructor of `db` runs close, which may start a write transaction of its own and would
  // otherwise wait for the one still alive.
  Database db(mem, std::make_shared<TransactionTracker>(*last));

  // A throw-away write transaction registers the stored savepoints again
  // and checks the freed-page records.
  auto check = db.begin_write();
  if (!check) return tl::unexpected(DatabaseError(std::move(check.error()).into_storage_error()));
  // The savepoints go into the shared tracker, not into the transaction, so they remain registered
  // after the abort below.
  if (auto reloaded = reload_persistent_savepoints(*check, *db.transaction_tracker_); !reloaded) {
    return tl::unexpected(DatabaseError(std::move(reloaded.error())));
  }
  if (auto asserted = check->version_asserts(); !asserted) return tl::unexpected(DatabaseError(std::move(asserted.error())));
  if (auto aborted = check->abort(); !aborted) return tl::unexpected(DatabaseError(std::move(aborted.error())));
  return db;
}

Database::~Database() { close(); }

// The I/O check runs only if no storage failure is recorded already. A true answer stops
// begin_write and the closing commit; begin_read does not ask.
bool Database::failed() const { return mem_->storage_failure() || !mem_->check_io_errors(); }

void Database::close() {
  // Without a page store there is nothing to save, and nothing is committed while an exception is
  // unwinding the stack.
  if (!mem_ || std::uncaught_exceptions() > 0) return;
  {
    auto saved = get_allocator_state_table(mem_);
    // A table that is present means the allocator state is already saved, so no further commit is
    // needed; a failed lookup also ends the close without writing. The block releases the table
    // handle before the closing transaction starts.
    if (!saved || *saved) return;
  }
  if (failed()) return;
  const TransactionId id = transaction_tracker_->start_write_transaction();
  WriteTransaction closing(TransactionGuard::new_write(transaction_tracker_, id), transaction_tracker_, mem_);
  // Must be set before the commit it applies to. The commit's result is dropped because a
  // destructor has no way to report it; if no state was saved, an open that needs one falls back
  // to the repair in new_database.
  closing.set_quick_repair(true);
  (void)closing.commit();
}

tl::expected<WriteTransaction, TransactionError> Database::begin_write() const {
  // Checked before an id is requested, so a failed store starts no transaction in the tracker.
  if (failed()) return tl::unexpected(TransactionError(StorageError::previous_io()));
  // Waits while another write transaction is alive, so a second call on the same thread that still
  // holds one never returns. The guard takes charge of the id at once.
  const TransactionId id = transaction_tracker_->start_write_transaction();
  return WriteTransaction(TransactionGuard::new_write(transaction_tracker_, id), transaction_tracker_, mem_);
}

tl::expected<ReadTransaction, TransactionError> Database::begin_read() const {
  // One step pins the latest commit, reads its root and starts the lease.
  auto start = transaction_tracker_->begin_read_snapshot(*mem_);
  // The root and the id come from the same snapshot, so the transaction reads exactly the commit
  // it pins. The lease is moved in and lasts as long as its new owner keeps it.
  return ReadTransaction::create(mem_, TransactionGuard::new_read(transaction_tracker_, start.id), start.data_root,
                                 std::move(start.lease));
}

}  // namespace oskel::db
