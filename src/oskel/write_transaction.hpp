#pragma once

// The single writer of a database. It starts from the latest commit (durable
// or not), changes tables copy-on-write through its namespaces and ends in
// `commit` or `abort`; dropped without either, it rolls back.
//
// Trees of the transaction and where the pages they replace go:
//   user table tree    freed -> `freed_pages`; allocated pages tracked (file
//                      format 3) until the transaction first changes a table
//                      while no savepoint exists
//   system table tree  freed -> `system_freed_pages`; nothing tracked
//   legacy freed tree  freed -> `post_commit_frees`; nothing tracked
// `legacy_freed_pages` collects what goes into the legacy freed tree at
// commit. After a successful commit all four lists are empty.
//
// Locks: the one order is written beside the mutexes in `State`. `commit`
// and `abort` consume the transaction, so no other operation of it runs
// meanwhile.
//
// The state lives on the heap: tables opened from the transaction point at
// its namespace, and the transaction itself may move.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/durability_error.hpp"
#include "oskel/error.hpp"
#include "oskel/ids.hpp"
#include "oskel/savepoint.hpp"
#include "oskel/system_namespace.hpp"
#include "oskel/table.hpp"
#include "oskel/table_namespace.hpp"
#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/write_bookkeeping.hpp"
#include "oskel/write_scope.hpp"

namespace oskel {

//! How a commit reaches the disk.
enum class CommitDurability : std::uint8_t {
  NoSync = 0,        //!< written without a sync; durable with the next durable commit
  DeferredSync = 1,  //!< durable, with syncs that may complete later
  Sync = 2,          //!< durable, with full syncs (the default)
  SyncTwoPhase = 3,  //!< as Sync, with the commit record written and synced in two phases
};

//! Figures of the whole database as a write transaction sees it.
struct DatabaseStats {
  std::uint32_t tree_height = 0;
  std::uint64_t allocated_pages = 0;
  std::uint64_t leaf_pages = 0;
  std::uint64_t branch_pages = 0;
  std::uint64_t stored_leaf_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t fragmented_bytes = 0;
  std::uint64_t page_size = 0;

  friend bool operator==(const DatabaseStats&, const DatabaseStats&) = default;
};

class WriteTransaction {
 public:
  //! Builds the writer admitted under `guard` over the latest commit.
  WriteTransaction(TransactionGuard guard, std::shared_ptr<TransactionTracker> tracker,
                   std::shared_ptr<tree_store::page_store::TransactionalMemory> mem);
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  //! Rolls back a transaction that neither committed nor aborted.
  ~WriteTransaction();

  [[nodiscard]] TransactionId transaction_id() const;

  //! The durability of the coming commit. `SyncTwoPhase` is kept as `Sync`
  //! with two-phase commit, which a later lower level does not clear.
  //! Refused, with nothing changed, once the transaction created or deleted
  //! a persistent savepoint.
  tl::expected<void, SetDurabilityError> set_durability(CommitDurability durability);
  //! Makes the commit save the allocator state (and use two-phase commit),
  //! so that the next open after a crash needs no full repair.
  void set_quick_repair(bool enabled);

  //! Makes the transaction's tables the latest commit. Consumes the
  //! transaction whatever the outcome; every table opened from it must be
  //! gone. A failed commit is not rolled back: the store then refuses
  //! further commits and the next open repairs the file. A transaction one
  //! of whose changes failed is refused (and rolled back) with that error.
  [[nodiscard]] tl::expected<void, CommitError> commit();
  //! Rolls the transaction back and consumes it.
  [[nodiscard]] tl::expected<void, StorageError> abort();

  //! Opens the table, creating it empty when the name is new.
  template <StorableKey K, StorableValue V>
  [[nodiscard]] tl::expected<Table<K, V>, TableError> open_table(
      const TableDefinition<K, V>& definition, std::source_location caller = std::source_location::current()) {
    return live().tables->open_table(definition, caller);
  }
  //! As `open_table`, for a table that keeps a set of values per key.
  template <StorableKey K, StorableKey V>
  [[nodiscard]] tl::expected<MultimapTable<K, V>, TableError> open_multimap_table(
      const MultimapTableDefinition<K, V>& definition, std::source_location caller = std::source_location::current()) {
    return live().tables->open_multimap_table(definition, caller);
  }
  //! True when a table was deleted, false when none had the name.
  [[nodiscard]] tl::expected<bool, TableError> delete_table(const std::string& name);
  [[nodiscard]] tl::expected<bool, TableError> delete_multimap_table(const std::string& name);
  [[nodiscard]] tl::expected<void, TableError> rename_table(const std::string& name, const std::string& new_name);
  [[nodiscard]] tl::expected<void, TableError> rename_multimap_table(const std::string& name,
                                                                     const std::string& new_name);
  //! Names in bytewise order, tables created in this transaction included.
  [[nodiscard]] tl::expected<std::vector<std::string>, StorageError> list_tables() const;
  [[nodiscard]] tl::expected<std::vector<std::string>, StorageError> list_multimap_tables() const;

  [[nodiscard]] tl::expected<DatabaseStats, StorageError> stats() const;
  //! Refuses a file that holds freed-page records of the other file format.
  [[nodiscard]] tl::expected<void, StorageError> version_asserts() const;
  //! Whether any freed-page record waits to be released.
  [[nodiscard]] tl::expected<bool, StorageError> pending_free_pages() const;
  //! Whether a savepoint is stored in the file.
  [[nodiscard]] tl::expected<bool, StorageError> any_persistent_savepoint() const;
  //! One pass of compaction: moves pages of every table (and, in format 2,
  //! the region tracker page) to lower free places; true when anything
  //! moved. For a transaction that has done nothing else and has no table
  //! open; after an error it may not commit.
  [[nodiscard]] tl::expected<bool, StorageError> compact_pages();

  //! The user tables' namespace (for the layers that add table kinds).
  [[nodiscard]] TableNamespace& tables() { return *live().tables; }

  // ---- savepoints ----
  // A savepoint captures the latest commit, never this transaction's work:
  // it can be taken only before the transaction opens, lists or changes
  // anything (every operation below but `ephemeral_savepoint` opens a system
  // table and so counts as a change).

  //! A savepoint that lives as long as its handle.
  [[nodiscard]] tl::expected<Savepoint, SavepointError> ephemeral_savepoint();
  //! A savepoint stored in the file until a committed transaction deletes
  //! it; only at `Sync` durability. Aborting the transaction forgets it.
  [[nodiscard]] tl::expected<SavepointId, SavepointError> persistent_savepoint();
  //! A handle of a stored savepoint; InvalidSavepoint when none has the id.
  [[nodiscard]] tl::expected<Savepoint, SavepointError> get_persistent_savepoint(SavepointId id);
  //! The ids of the stored savepoints, ascending.
  [[nodiscard]] tl::expected<std::vector<SavepointId>, StorageError> list_persistent_savepoints();
  //! False when no savepoint is stored under `id`; only at `Sync`
  //! durability. The savepoint stays valid until the transaction commits.
  [[nodiscard]] tl::expected<bool, SavepointError> delete_persistent_savepoint(SavepointId id);
  //! One more than the id of the newest persistent savepoint ever stored.
  [[nodiscard]] tl::expected<std::optional<SavepointId>, StorageError> next_persistent_savepoint_id();
  //! Rolls the user tables back to the commit `savepoint` captured; work
  //! done on them earlier in this transaction is discarded, savepoints
  //! taken after it stop being valid and the persistent ones among them are
  //! deleted. No table of the transaction may be open. Once the restore has
  //! begun, an error leaves the transaction half changed: abort it.
  [[nodiscard]] tl::expected<void, SavepointError> restore_savepoint(const Savepoint& savepoint);

 private:
  struct State {
    std::shared_ptr<TransactionTracker> tracker;
    std::shared_ptr<tree_store::page_store::TransactionalMemory> mem;
    std::shared_ptr<TransactionGuard> guard;
    TransactionId transaction_id = 0;
    WriteScopeRef scope;

    tree_store::FreedPagesRef freed_pages;
    tree_store::AllocatedPagesRef allocated_pages;
    std::optional<TableNamespace> tables;

    // Lock order, one for every path (commit, restore, savepoints, stats):
    //   1. the table namespace's own lock
    //   2. system_mutex
    //   3. freed_tree_mutex
    //   4. savepoints_mutex; or a page list's own mutex (one list at a
    //      time), then the allocated-pages tracker's, then the page store's
    //      own locks
    // A path that needs a later lock never then takes an earlier one:
    // whoever needs both system_mutex and freed_tree_mutex takes
    // system_mutex first, even for a step that only touches the freed tree.
    tree_store::FreedPagesRef system_freed_pages;
    mutable std::mutex system_mutex;
    std::optional<SystemNamespace> system_tables;  // guarded by system_mutex

    tree_store::FreedPagesRef post_commit_frees;
    mutable std::mutex freed_tree_mutex;
    std::optional<tree_store::BtreeMut> freed_tree;  // guarded by freed_tree_mutex

    tree_store::FreedPagesRef legacy_freed_pages;

    // Persistent savepoints this transaction created, and those it deleted
    // with the snapshot each one pins. Taken inside system_mutex.
    mutable std::mutex savepoints_mutex;
    std::map<SavepointId, TransactionId> created_persistent_savepoints;            // guarded by savepoints_mutex
    std::vector<std::pair<SavepointId, TransactionId>> deleted_persistent_savepoints;  // guarded by savepoints_mutex

    CommitDurability durability = CommitDurability::Sync;
    bool completed = false;
    bool two_phase_commit = false;
    bool quick_repair = false;

    [[nodiscard]] bool format3() const;
  };

  [[nodiscard]] State& live() const;

  //! Discards the staged roots and, unless the store has failed or only
  //! those should go, the pages written since the last commit.
  static tl::expected<void, StorageError> rollback(State& s, bool pages);
  static tl::expected<void, StorageError> commit_steps(State& s);
  static tl::expected<bool, StorageError> compact_steps(State& s);
  static tl::expected<void, StorageError> durable_commit(State& s, std::optional<tree_store::BtreeHeader> data_root,
                                                         bool eventual);
  static tl::expected<void, StorageError> non_durable_commit(State& s,
                                                             std::optional<tree_store::BtreeHeader> data_root);
  // Freed-page bookkeeping.
  static tl::expected<void, StorageError> record_user_freed_pages(State& s,
                                                                  std::vector<tree_store::page_store::PageNumber> freed);
  static tl::expected<void, StorageError> store_allocated_pages(
      State& s, const std::unordered_set<tree_store::page_store::PageNumber>& allocated);
  // REQUIRES: system_mutex held.
  static tl::expected<void, StorageError> store_freed_pages(State& s, std::uint64_t& legacy_pagination,
                                                            std::uint64_t& system_pagination, bool record_system);
  static tl::expected<void, StorageError> release_legacy_records(State& s, TransactionId bound);
  // REQUIRES: system_mutex held.
  static tl::expected<void, StorageError> process_freed_pages(State& s, TransactionId bound);
  // Savepoints.
  //! Forgets, in the tracker, the persistent savepoints this transaction
  //! created: rolled back, they no longer exist.
  static void release_created_savepoints(State& s);
  //! After a commit: the deleted persistent savepoints stop pinning.
  static void release_deleted_savepoints(State& s);
  [[nodiscard]] static tl::expected<Savepoint, SavepointError> take_ephemeral_savepoint(State& s);
  // REQUIRES: system_mutex held.
  [[nodiscard]] static tl::expected<bool, SavepointError> delete_persistent_savepoint_locked(State& s,
                                                                                           SavepointId id);
  // Restore.
  //! Drops the user-table work of the transaction so far (staged roots,
  //! its own pages, the pages queued for release) and starts the user
  //! tables over from `root`.
  static void restart_user_tables(State& s, std::optional<tree_store::BtreeHeader> root);
  [[nodiscard]] static tl::expected<void, StorageError> restore_format3(State& s, const Savepoint& savepoint);
  [[nodiscard]] static tl::expected<void, StorageError> restore_format2(State& s, const Savepoint& savepoint);

  std::unique_ptr<State> state_;  // null once consumed
};

}  // namespace oskel
