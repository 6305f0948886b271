/*
 * Sets up the state of a write transaction over the latest commit's roots, passes table operations
 * on to the user namespace and undoes the work when the transaction ends without a commit. The
 * constructor builds three trees (user tables, system tables, legacy freed tree) that share one
 * page store and one guard but queue replaced pages in separate lists. Public methods reach that
 * state through `live`, which asserts once the transaction is consumed. Both `abort` and the
 * destructor end in `rollback`, which drops staged roots before it touches pages. The remaining
 * methods read across the trees for figures and format checks, taking `system_mutex` before
 * `freed_tree_mutex`.
 */
#include "oskel/write_transaction.hpp"

#include <exception>

#include "oskel/invariant.hpp"
#include "oskel/system_types.hpp"
#include "oskel/tree_store/freed_tree_records.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "oskel/tree_store/multimap_tree_walks.hpp"

namespace oskel {

using tree_store::AllocatedPages;
using tree_store::FreedPages;
using tree_store::TableTreeMut;
using tree_store::TableType;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::PageTrackerPolicy;

namespace {

// Keys have the fixed width of `FreedTableKey`, while the second width stays unset. `stats` passes
// the same pair to `btree_stats` for this tree, so a change here must be made there too.
tree_store::TreeLayout freed_tree_layout() {
  return tree_store::TreeLayout{tree_store::FreedTableKey::WIDTH, std::nullopt, &tree_store::FreedTableKey::compare};
}

}  // namespace

bool WriteTransaction::State::format3() const { return mem->file_format() == FILE_FORMAT_VERSION3; }

WriteTransaction::WriteTransaction(TransactionGuard guard, std::shared_ptr<TransactionTracker> tracker,
                                   std::shared_ptr<tree_store::page_store::TransactionalMemory> mem)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  // The roots are read through the `mem` parameter, which is moved from a few lines below; reading
  // them after that move would dereference a null pointer.
  const auto data_root = mem->get_data_root();
  const auto system_root = mem->get_system_root();
  const auto freed_root = mem->get_freed_root();

  s.tracker = std::move(tracker);
  s.mem = std::move(mem);
  s.guard = std::make_shared<TransactionGuard>(std::move(guard));
  // Taken from the stored guard because the parameter has just been moved from.
  s.transaction_id = s.guard->id();
  s.scope = std::make_shared<WriteScope>();
  s.scope->mem = s.mem;
  s.scope->guard = s.guard;
  s.scope->tracker = s.tracker;

  s.freed_pages = std::make_shared<FreedPages>();
  // `format3` reads `s.mem`, so the page store must already be in place. Only format 3 tracks
  // allocated pages here.
  s.allocated_pages =
      std::make_shared<AllocatedPages>(s.format3() ? PageTrackerPolicy::new_tracking() : PageTrackerPolicy::ignore());
  // The tree and the namespace around it get the same two page lists, so what either records ends
  // up in one place.
  s.tables.emplace(s.scope, TableTreeMut(data_root, s.guard, s.mem, s.freed_pages, s.allocated_pages,
                                         tree_store::multimap_tree_walks()), s.freed_pages,
                   s.allocated_pages);

  s.system_freed_pages = std::make_shared<FreedPages>();
  auto system_allocated = std::make_shared<AllocatedPages>(PageTrackerPolicy::ignore());
  s.system_tables.emplace(s.scope,
                          TableTreeMut(system_root, s.guard, s.mem, s.system_freed_pages, std::move(system_allocated)),
                          s.system_freed_pages);

  s.post_commit_frees = std::make_shared<FreedPages>();
  s.freed_tree.emplace(freed_root, s.guard, s.mem, s.post_commit_frees,
                       std::make_shared<AllocatedPages>(PageTrackerPolicy::ignore()), freed_tree_layout());
  s.legacy_freed_pages = std::make_shared<FreedPages>();
}

// The moved-from transaction keeps a null `state_`, so its destructor does nothing and `live`
// asserts on it. Tables opened earlier still point at the same heap state.
WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;

WriteTransaction::~WriteTransaction() {
  // The state is null after a move or an `abort`; neither leaves anything to roll back here.
  if (!state_ || state_->completed) return;
  // After a latched failure, or while unwinding, the page store is left
  // alone; the staged roots are dropped either way.
  const bool pages = !state_->mem->storage_failure() && std::uncaught_exceptions() == 0;
  (void)rollback(*state_, pages);
}

// Const, yet it returns a mutable `State`, since constness does not pass through `unique_ptr`.
// Const methods such as `stats` rely on this to lock and read the trees.
WriteTransaction::State& WriteTransaction::live() const {
  OSKEL_ASSERT_MSG(state_ != nullptr, "the write transaction was already committed or aborted");
  return *state_;
}

TransactionId WriteTransaction::transaction_id() const { return live().transaction_id; }

tl::expected<void, SetDurabilityError> WriteTransaction::set_durability(CommitDurability durability) {
  State& s = live();
  {
    std::lock_guard lock(s.savepoints_mutex);
    // Storing or deleting a persistent savepoint requires `Sync`, checked at the time of the call.
    // Changing the level afterwards would let such a change go out under a weaker commit.
    if (!s.created_persistent_savepoints.empty() || !s.deleted_persistent_savepoints.empty()) {
      return tl::unexpected(SetDurabilityError::persistent_savepoint_modified());
    }
  }
  if (durability == CommitDurability::SyncTwoPhase) {
    // Split into a flag and a level so that checks for `Sync`, as in `persistent_savepoint`, also
    // accept two-phase commits. Setting `SyncTwoPhase` and then `NoSync` leaves `durability` at
    // `NoSync` with `two_phase_commit` still true.
    s.two_phase_commit = true;
    s.durability = CommitDurability::Sync;
  } else {
    s.durability = durability;
  }
  return {};
}

void WriteTransaction::set_quick_repair(bool enabled) { live().quick_repair = enabled; }

// Staged roots go first, then the tracker's savepoints, then the pages, so no staged root is left
// pointing at pages that have been rolled back. With `pages` false it stops before the last step
// and reports success.
tl::expected<void, StorageError> WriteTransaction::rollback(State& s, bool pages) {
  s.tables->tree().clear_root_updates_and_close();
  {
    std::lock_guard lock(s.system_mutex);
    s.system_tables->tree().clear_root_updates_and_close();
  }
  // The rows of the savepoints created here go with the system tables'
  // staged roots; the tracker must let go of them too, or their snapshots
  // stay pinned until the database is opened again.
  release_created_savepoints(s);
  if (!pages) return {};
  // After a latched failure the page store may not be touched: the next
  // open rebuilds its allocators.
  if (s.mem->storage_failure()) return tl::unexpected(StorageError::previous_io());
  return s.mem->rollback_uncommitted_writes();
}

tl::expected<void, StorageError> WriteTransaction::abort() {
  // Ownership moves to a local, so the transaction counts as consumed even if the rollback fails,
  // and the destructor will not roll back a second time.
  const std::unique_ptr<State> state = std::move(state_);
  OSKEL_ASSERT_MSG(state != nullptr, "the write transaction was already committed or aborted");
  state->completed = true;
  return rollback(*state, true);
}

tl::expected<bool, TableError> WriteTransaction::delete_table(const std::string& name) {
  return live().tables->delete_table(name);
}
tl::expected<bool, TableError> WriteTransaction::delete_multimap_table(const std::string& name) {
  return live().tables->delete_multimap_table(name);
}
tl::expected<void, TableError> WriteTransaction::rename_table(const std::string& name, const std::string& new_name) {
  return live().tables->rename_table(name, new_name);
}
tl::expected<void, TableError> WriteTransaction::rename_multimap_table(const std::string& name,
                                                                       const std::string& new_name) {
  return live().tables->rename_multimap_table(name, new_name);
}
tl::expected<std::vector<std::string>, StorageError> WriteTransaction::list_tables() const {
  return live().tables->list_tables();
}
tl::expected<std::vector<std::string>, StorageError> WriteTransaction::list_multimap_tables() const {
  return live().tables->list_multimap_tables();
}

// Tree height and the leaf and branch counts cover user tables only, while allocated and free
// pages are counted for the whole store. `system_mutex` is held until the return;
// `freed_tree_mutex` only for the walk of the freed tree.
tl::expected<DatabaseStats, StorageError> WriteTransaction::stats() const {
  State& s = live();
  auto user = s.tables->stats();
  if (!user) return tl::unexpected(std::move(user.error()));
  std::lock_guard system_lock(s.system_mutex);
  auto system = s.system_tables->tree().stats();
  if (!system) return tl::unexpected(std::move(system.error()));
  tree_store::TreeStats freed;
  {
    std::lock_guard freed_lock(s.freed_tree_mutex);
    if (const auto root = s.freed_tree->get_root()) {
      auto found = tree_store::btree_stats(root->root, *s.mem, tree_store::FreedTableKey::WIDTH, std::nullopt);
      if (!found) return tl::unexpected(std::move(found.error()));
      freed = *found;
    }
  }
  auto free_pages = s.mem->count_free_pages();
  if (!free_pages) return tl::unexpected(std::move(free_pages.error()));
  auto allocated_pages = s.mem->count_allocated_pages();
  if (!allocated_pages) return tl::unexpected(std::move(allocated_pages.error()));
  const std::uint64_t page_size = s.mem->get_page_size();

  DatabaseStats out;
  out.tree_height = user->height;
  out.allocated_pages = *allocated_pages;
  out.leaf_pages = user->leaf_page_count;
  out.branch_pages = user->branch_page_count;
  out.stored_leaf_bytes = user->stored_pair_bytes;
  // Everything stored in the system and freed trees counts as metadata, their pairs included; for
  // user tables only the overhead does. With a user overhead of 100, system pairs of 300 and
  // overhead of 20, and an empty freed tree, the result is 420.
  out.metadata_bytes = user->overhead_bytes + system->stored_pair_bytes + system->overhead_bytes +
                       freed.stored_pair_bytes + freed.overhead_bytes;
  // Free pages count in full beside the unused bytes inside used pages: spare bytes of 100, 50 and
  // 0 with 3 free pages of 4096 give 150 + 12288 = 12438.
  out.fragmented_bytes = user->spare_bytes + system->spare_bytes + freed.spare_bytes + *free_pages * page_size;
  out.page_size = page_size;
  return out;
}

tl::expected<void, StorageError> WriteTransaction::version_asserts() const {
  State& s = live();
  if (s.format3()) {
    std::lock_guard lock(s.freed_tree_mutex);
    const auto root = s.freed_tree->get_root();
    // A root whose length is 0 passes; only actual entries are refused.
    if (root && root->length != 0) {
      return tl::unexpected(
          StorageError::corrupted("File format 3 database holds entries in the legacy freed tree"));
    }
    return {};
  }
  std::lock_guard lock(s.system_mutex);
  // A table that does not exist passes just like an empty one. The allocated-pages table is
  // checked here but not in `pending_free_pages`, which asks only about freed pages.
  for (const std::string_view name : {DATA_ALLOCATED_TABLE.name, DATA_FREED_TABLE.name, SYSTEM_FREED_TABLE.name}) {
    auto found = s.system_tables->tree().get_table_untyped(std::string(name), TableType::Normal);
    if (!found) {
      return tl::unexpected(found.error().into_storage_error_or_corrupted(std::string(SYSTEM_TABLE_CORRUPTED)));
    }
    if (*found && (*found)->length() != 0) {
      return tl::unexpected(StorageError::corrupted("File format 2 database holds entries in the system table '" +
                                                    std::string(name) + "'"));
    }
  }
  return {};
}

tl::expected<bool, StorageError> WriteTransaction::pending_free_pages() const {
  State& s = live();
  // This asks the page store for its root, not this transaction's `freed_tree`, and any root
  // counts, without a look at its length. The system tables below are read through the
  // transaction's own tree and count only when they hold entries.
  if (s.mem->get_freed_root()) return true;
  std::lock_guard lock(s.system_mutex);
  for (const std::string_view name : {DATA_FREED_TABLE.name, SYSTEM_FREED_TABLE.name}) {
    auto found = s.system_tables->tree().get_table_untyped(std::string(name), TableType::Normal);
    if (!found) {
      return tl::unexpected(found.error().into_storage_error_or_corrupted(std::string(SYSTEM_TABLE_CORRUPTED)));
    }
    if (*found && (*found)->length() != 0) return true;
  }
  return false;
}

}  // namespace oskel
