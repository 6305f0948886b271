// The commit of a write transaction and its freed-page bookkeeping.
//
// Pages a transaction replaces are not reused at once: each commit records
// them under its transaction id, and a later durable commit releases the
// records of every transaction that no live snapshot can still see.
//
//   user tree pages    format 3: "data_pages_unreachable"
//                      format 2: the legacy freed tree
//   system tree pages  format 3: "system_pages_unreachable" when system
//                      pages are recorded, else freed right after the
//                      durable commit; format 2: the legacy freed tree
//   legacy freed tree  its own pages: recorded in itself when system pages
//                      are recorded, else freed after the durable commit
//
// System pages are recorded by non-durable commits, by quick-repair commits
// and while a savepoint exists. Each record entry holds up to 400 (user
// tables), 200 (system tables) or 100 (legacy tree) page numbers, taken off
// the end of the list being written.
//
// Once the commit has begun changing the allocators, any error latches the
// page store as failed: nothing can commit on top of an allocator that no
// longer matches the file, and the next open rebuilds it.

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "oskel/db/allocator_state_tree.hpp"
#include "oskel/invariant.hpp"
#include "oskel/system_types.hpp"
#include "oskel/tree_store/freed_tree_records.hpp"
#include "oskel/write_transaction.hpp"

namespace oskel {

using tree_store::BtreeHeader;
using tree_store::BtreeMut;
using tree_store::FreedPages;
using tree_store::FreedTableKey;
using tree_store::KeyRange;
using tree_store::TableTypes;
using tree_store::TableType;
using tree_store::page_store::PageNumber;
using tree_store::page_store::PageTrackerPolicy;

namespace {

constexpr std::size_t DATA_PAGES_PER_ENTRY = 400;
constexpr std::size_t SYSTEM_PAGES_PER_ENTRY = 200;
constexpr std::size_t LEGACY_PAGES_PER_ENTRY = 100;

using KeyBytes = std::array<std::uint8_t, 16>;

// Pagination 0 with an exclusive bound cuts between transactions: everything below record_key(8,
// 0) is the whole of transaction 7 and earlier, and nothing of 8.
KeyBytes record_key(TransactionId id, std::uint64_t pagination) {
  return Value<TransactionIdWithPagination>::as_bytes(TransactionIdWithPagination{id, pagination});
}

//! Writes the pages of `list` into entries of `tree` under (id, pagination),
//! `per_entry` pages each, until the list is empty. The list is read anew
//! before every entry: the inserts may free pages into it. `before_entry`
//! runs first each time.
tl::expected<void, StorageError> write_entries(BtreeMut& tree, TransactionId id, std::uint64_t& pagination,
                                               FreedPages& list, std::size_t per_entry, bool legacy,
                                               const std::function<void()>& before_entry = {}) {
  // Entries are cut from the end. With 950 pages and 400 per entry, pagination 0 takes indexes 550
  // to 949, 1 takes 150 to 549 and 2 takes the first 150, unless an insert adds pages in between.
  while (true) {
    // This has to run before the emptiness test, so that pages it moves into the list are still
    // written and the loop cannot end while some are waiting.
    if (before_entry) before_entry();
    std::vector<PageNumber> chunk;
    {
      // The lock covers only the cut and is released before the insert, because the insert may
      // itself put freed pages into this list.
      std::lock_guard lock(list.mutex);
      if (list.pages.empty()) return {};
      const std::size_t n = std::min(per_entry, list.pages.size());
      chunk.assign(list.pages.end() - static_cast<std::ptrdiff_t>(n), list.pages.end());
      list.pages.resize(list.pages.size() - n);
    }
    const KeyBytes key = legacy ? FreedTableKey{id, pagination}.to_bytes() : record_key(id, pagination);
    // The reservation is sized for a full entry even when the last chunk is shorter, so 150
    // remaining pages still take a slot with room for 400.
    const auto length = static_cast<std::uint32_t>(PageList::required_bytes(per_entry));
    auto slot = legacy ? tree.insert_reserve(key, length, &tree_store::FreedPageList::initialize)
                       : tree.insert_reserve(key, length, &PageList::initialize);
    // The chunk has already left the list here, so a failed insert cannot be retried by calling
    // again. The callers pass the error up and commit() latches the page store.
    if (!slot) return tl::unexpected(std::move(slot.error()));
    if (legacy) {
      tree_store::PageListMut value(slot->as_mut());
      for (const auto page : chunk) {
        if (auto pushed = value.push_back(page); !pushed) return pushed;
      }
    } else {
      PageListMut value(slot->as_mut());
      for (const auto page : chunk) value.push(page);
    }
    // The counter belongs to the caller and is never reset here, so a second call in the same
    // commit continues with fresh keys instead of overwriting the entries of the first.
    ++pagination;
  }
}

//! The keys and listed pages of the record entries of `tree` below `bound`,
//! in key order.
struct Records {
  std::vector<KeyBytes> keys;
  std::vector<PageNumber> pages;
};
// Keys and page numbers are copied out in full, so callers can free pages and remove entries after
// the iterator over the tree is gone. A tree without a root gives empty records, not an error.
tl::expected<Records, StorageError> records_below(const BtreeMut& tree, const KeyBytes& bound, bool legacy) {
  Records out;
  if (!tree.get_root()) return out;
  auto iter = tree.range(KeyRange::up_to(bound, false));
  if (!iter) return tl::unexpected(std::move(iter.error()));
  while (auto item = iter->next()) {
    if (!*item) return tl::unexpected(std::move(item->error()));
    const auto key = (*item)->key_bytes();
    // The key is copied into a fixed array of 16 bytes below, so any other length must be refused
    // first.
    if (key.size() != 16) return tl::unexpected(StorageError::corrupted("freed-page record key is not 16 bytes"));
    KeyBytes k{};
    std::copy(key.begin(), key.end(), k.begin());
    out.keys.push_back(k);
    if (legacy) {
      auto list = tree_store::FreedPageList::from_bytes((*item)->value_bytes());
      if (!list) return tl::unexpected(std::move(list.error()));
      for (std::size_t i = 0; i < list->len(); ++i) out.pages.push_back(list->get(i));
    } else {
      auto list = PageList::from_bytes((*item)->value_bytes());
      if (!list) return tl::unexpected(std::move(list.error()));
      for (std::size_t i = 0; i < list->len(); ++i) out.pages.push_back(list->get(i));
    }
  }
  return out;
}

tl::expected<void, StorageError> remove_keys(BtreeMut& tree, const std::vector<KeyBytes>& keys) {
  for (const auto& key : keys) {
    auto removed = tree.remove(key);
    if (!removed) return tl::unexpected(std::move(removed.error()));
  }
  return {};
}

//! The stored length of a system table, zero when it does not exist; its
//! definition is not created.
tl::expected<std::uint64_t, StorageError> system_table_length(tree_store::TableTreeMut& tree, std::string_view name) {
  auto found = tree.get_table_untyped(std::string(name), TableType::Normal);
  if (!found) return tl::unexpected(found.error().into_storage_error_or_corrupted(std::string(SYSTEM_TABLE_CORRUPTED)));
  return *found ? (*found)->length() : 0;
}

// The source is drained under its own lock and the target filled under its own. The two mutexes
// are never held together, so callers need no lock order between the lists.
void move_pages(FreedPages& from, FreedPages& to) {
  std::vector<PageNumber> pages;
  {
    std::lock_guard lock(from.mutex);
    pages.swap(from.pages);
  }
  std::lock_guard lock(to.mutex);
  to.pages.insert(to.pages.end(), pages.begin(), pages.end());
}

bool empty(FreedPages& list) {
  std::lock_guard lock(list.mutex);
  return list.pages.empty();
}

}  // namespace

tl::expected<void, CommitError> WriteTransaction::commit() {
  // Taking the state out of the object ends the transaction whatever the outcome: a second call
  // meets the assertion, and the state is destroyed on return, also after an error.
  const std::unique_ptr<State> state = std::move(state_);
  OSKEL_ASSERT_MSG(state != nullptr, "the write transaction was already committed or aborted");
  State& s = *state;
  s.completed = true;
  // A change that failed may have left a tree half done: never commit it.
  if (auto failure = s.scope->failure()) {
    (void)rollback(s, true);
    return tl::unexpected(CommitError(std::move(*failure)));
  }
  // This is tested after the transaction's own failure, so that one is the error reported when
  // both are present.
  if (s.mem->storage_failure()) {
    (void)rollback(s, false);
    return tl::unexpected(CommitError(StorageError::previous_io()));
  }
  // This must be set before commit_steps, since durable_commit hands the flag to the page store.
  if (s.quick_repair) s.two_phase_commit = true;
  if (auto done = commit_steps(s); !done) {
    // The latch covers every step, including the first flush of the user tables. Unlike the two
    // refusals above, no rollback is attempted from here.
    s.mem->set_storage_failure();
    return tl::unexpected(CommitError(std::move(done.error())));
  }
  return {};
}

tl::expected<void, StorageError> WriteTransaction::commit_steps(State& s) {
  // The user tables are closed first because this yields their root and the lists of freed and
  // allocated pages. Those lists are stored in system tables or queued for the legacy tree, so the
  // roots of the other two trees can only be fixed later.
  auto closed = s.tables->tree().flush_and_close();
  if (!closed) return tl::unexpected(std::move(closed.error()));
  if (auto r = record_user_freed_pages(s, std::move(closed->freed)); !r) return r;
  if (auto r = store_allocated_pages(s, closed->allocated); !r) return r;
  // Only NoSync takes the non-durable path. DeferredSync goes through the durable one with
  // `eventual` set, and so also releases old records.
  if (s.durability == CommitDurability::NoSync) {
    if (auto r = non_durable_commit(s, closed->root); !r) return r;
  } else {
    if (auto r = durable_commit(s, closed->root, s.durability == CommitDurability::DeferredSync); !r) return r;
  }
  // Only now that the deletions are committed may their snapshots go.
  release_deleted_savepoints(s);
  // Both paths must have drained these lists: freed pages were written as records or, on the
  // durable path, handed back to the allocator. A page left here would be neither recorded nor
  // freed, and so lost to reuse.
  OSKEL_ASSERT_MSG(empty(*s.legacy_freed_pages) && empty(*s.system_freed_pages) && empty(*s.freed_pages) &&
                       empty(*s.post_commit_frees),
                   "a freed-page list is not empty after the commit");
  return {};
}

tl::expected<void, StorageError> WriteTransaction::durable_commit(State& s, std::optional<BtreeHeader> data_root,
                                                                  bool eventual) {
  const auto oldest = s.tracker->oldest_live_read_transaction();
  // The bound is exclusive. If the oldest reader is at 7, it is 8: pages replaced by transaction 7
  // are already absent from that reader's snapshot, while those replaced by 8 may still be in it.
  // With no reader, transaction 12 releases up to 11 and keeps its own records, whose pages the
  // previous commit still uses.
  const TransactionId bound = oldest ? *oldest + 1 : s.transaction_id;
  {
    // Old records are released before store_freed_pages runs, because removing them changes the
    // trees and can replace further pages, which must still be recorded or queued in this commit.
    // The system mutex is taken before the freed-tree mutex, the order store_freed_pages also
    // relies on.
    std::lock_guard system_lock(s.system_mutex);
    {
      std::lock_guard freed_lock(s.freed_tree_mutex);
      if (auto r = release_legacy_records(s, bound); !r) return r;
    }
    if (auto r = process_freed_pages(s, bound); !r) return r;
  }

  std::lock_guard system_lock(s.system_mutex);
  auto& system = s.system_tables->tree();
  if (auto r = system.flush_table_root_updates(); !r) return r;
  // The saved allocator state goes on every durable commit, and only quick repair writes a new
  // one. Otherwise a state from an earlier commit would stay behind and no longer match the file.
  if (auto deleted = system.delete_table(std::string(ALLOCATOR_STATE_TABLE.name), TableType::Normal); !deleted) {
    return tl::unexpected(deleted.error().into_storage_error_or_corrupted("Unexpected TableError"));
  }

  // The counters live outside the retry loop below, so records written in a repeated round get new
  // keys beside those of the round before.
  std::uint64_t legacy_pagination = 0;
  std::uint64_t system_pagination = 0;
  if (s.quick_repair) {
    const auto types = TableTypes::of<Value<AllocatorStateKey>, Value<Bytes>>();
    auto saved = system.create_table_and_flush_table_root(
        std::string(ALLOCATOR_STATE_TABLE.name), types, [&](BtreeMut& tree) -> tl::expected<void, StorageError> {
          // The saved state lives in a tree whose own pages come from the allocators it describes.
          // Space is therefore reserved first, the freed pages are recorded next, which may
          // allocate more, and the contents are filled in last.
          while (true) {
            db::AllocatorStateTree table(tree);
            auto regions = s.mem->reserve_allocator_state(table, s.transaction_id);
            if (!regions) return tl::unexpected(std::move(regions.error()));
            // System pages are recorded here even without a savepoint. Freeing them after the
            // commit would change the allocators once more and make the state just saved out of
            // date.
            if (auto r = store_freed_pages(s, legacy_pagination, system_pagination, true); !r) return r;
            auto done = s.mem->try_save_allocator_state(table, *regions);
            if (!done) return tl::unexpected(std::move(done.error()));
            if (*done) return {};
            // The regions changed under the reservation: start again.
            while (true) {
              auto last = tree.last();
              if (!last) return tl::unexpected(std::move(last.error()));
              if (!*last) break;
              const auto key_bytes = (*last)->first.bytes();
              // The key bytes belong to the entry held by `last`, so they are copied before that
              // entry is let go, and it is let go before the tree is changed.
              const std::vector<std::uint8_t> key(key_bytes.begin(), key_bytes.end());
              last->reset();
              auto removed = tree.remove(key);
              if (!removed) return tl::unexpected(std::move(removed.error()));
            }
          }
        });
    if (!saved) return saved;
  } else {
    // Without a savepoint the system pages skip the record and are freed at the end of this
    // function.
    if (auto r = store_freed_pages(s, legacy_pagination, system_pagination, s.tracker->any_savepoint_exists()); !r) {
      return r;
    }
  }

  // Both roots are taken after store_freed_pages, the last step that writes to either tree. A
  // change made after this point would be missing from the committed root.
  auto system_root = system.finalize_dirty_checksums();
  if (!system_root) return tl::unexpected(std::move(system_root.error()));
  std::optional<BtreeHeader> freed_root;
  {
    std::lock_guard freed_lock(s.freed_tree_mutex);
    auto finished = s.freed_tree->finalize_dirty_checksums();
    if (!finished) return tl::unexpected(std::move(finished.error()));
    freed_root = *finished;
  }
  if (s.mem->storage_failure()) return tl::unexpected(StorageError::previous_io());
  if (auto r = s.mem->commit(data_root, *system_root, freed_root, s.transaction_id, eventual, s.two_phase_commit);
      !r) {
    return r;
  }
  s.tracker->clear_pending_non_durable_commits();

  // These pages may be freed only after the commit has succeeded, since until then the last
  // durable state can still refer to them. When system pages were recorded the list is already
  // empty and nothing happens.
  std::vector<PageNumber> frees;
  {
    std::lock_guard lock(s.post_commit_frees->mutex);
    frees.swap(s.post_commit_frees->pages);
  }
  auto ignore = PageTrackerPolicy::ignore();
  for (const auto page : frees) s.mem->free(page, ignore);
  return {};
}

tl::expected<void, StorageError> WriteTransaction::non_durable_commit(State& s,
                                                                      std::optional<BtreeHeader> data_root) {
  std::optional<BtreeHeader> system_root;
  {
    std::lock_guard system_lock(s.system_mutex);
    auto& system = s.system_tables->tree();
    if (auto r = system.flush_table_root_updates(); !r) return r;
    std::uint64_t legacy_pagination = 0;
    std::uint64_t system_pagination = 0;
    // System pages are always recorded here, never freed: the last durable commit may still use
    // them, and it is what a crash would fall back to. This path releases no older records either.
    if (auto r = store_freed_pages(s, legacy_pagination, system_pagination, true); !r) return r;
    if (auto r = system.flush_table_root_updates(); !r) return r;
    auto finished = system.finalize_dirty_checksums();
    if (!finished) return tl::unexpected(std::move(finished.error()));
    system_root = *finished;
  }
  std::optional<BtreeHeader> freed_root;
  {
    std::lock_guard freed_lock(s.freed_tree_mutex);
    auto finished = s.freed_tree->finalize_dirty_checksums();
    if (!finished) return tl::unexpected(std::move(finished.error()));
    freed_root = *finished;
  }
  if (s.mem->storage_failure()) return tl::unexpected(StorageError::previous_io());
  if (auto r = s.mem->non_durable_commit(data_root, system_root, freed_root, s.transaction_id); !r) return r;
  // The registration stands until the next durable commit clears it.
  s.tracker->register_non_durable_commit(s.transaction_id);
  return {};
}

// ---- freed-page bookkeeping ------------------------------------------------

tl::expected<void, StorageError> WriteTransaction::record_user_freed_pages(State& s, std::vector<PageNumber> freed) {
  if (freed.empty()) return {};
  // Format 2 only queues the pages here. They are written by store_freed_pages, together with the
  // replaced system pages.
  if (!s.format3()) {
    std::lock_guard lock(s.legacy_freed_pages->mutex);
    auto& pages = s.legacy_freed_pages->pages;
    pages.insert(pages.end(), freed.begin(), freed.end());
    return {};
  }
  std::lock_guard system_lock(s.system_mutex);
  auto table = s.system_tables->open_system_table(DATA_FREED_TABLE);
  if (!table) return tl::unexpected(std::move(table.error()));
  FreedPages list;
  // The list is local, so the inserts cannot add to it and the number of entries is fixed: 900
  // pages give three, with 400, 400 and 100.
  list.pages = std::move(freed);
  std::uint64_t pagination = 0;
  return write_entries(table->tree(), s.transaction_id, pagination, list, DATA_PAGES_PER_ENTRY, false);
}

tl::expected<void, StorageError> WriteTransaction::store_allocated_pages(
    State& s, const std::unordered_set<PageNumber>& allocated) {
  std::lock_guard system_lock(s.system_mutex);
  if (allocated.empty()) {
    // Nothing to write; only entries left from earlier commits may need to go.
    auto length = system_table_length(s.system_tables->tree(), DATA_ALLOCATED_TABLE.name);
    if (!length) return tl::unexpected(std::move(length.error()));
    // Returning here also avoids creating the table, which opening it below would do.
    if (*length == 0) return {};
  }
  auto table = s.system_tables->open_system_table(DATA_ALLOCATED_TABLE);
  if (!table) return tl::unexpected(std::move(table.error()));
  FreedPages list;
  list.pages.assign(allocated.begin(), allocated.end());
  std::uint64_t pagination = 0;
  if (auto r = write_entries(table->tree(), s.transaction_id, pagination, list, DATA_PAGES_PER_ENTRY, false); !r) {
    return r;
  }
  const auto oldest = s.tracker->oldest_savepoint();
  // A restore reads the entries after its savepoint's transaction, so those older than the oldest
  // savepoint serve nobody. With savepoints at 10 and 14, entries below 10 go. With none, the
  // bound is the highest id and the entries just written go as well.
  const KeyBytes bound = oldest ? record_key(oldest->second, 0)
                                : record_key(std::numeric_limits<TransactionId>::max(), 0);
  auto stale = records_below(table->tree(), bound, false);
  if (!stale) return tl::unexpected(std::move(stale.error()));
  // Only the keys are used. The listed pages are not freed, since the table merely notes what was
  // allocated and they may well be in use.
  return remove_keys(table->tree(), stale->keys);
}

tl::expected<void, StorageError> WriteTransaction::store_freed_pages(State& s, std::uint64_t& legacy_pagination,
                                                                     std::uint64_t& system_pagination,
                                                                     bool record_system) {
  if (s.format3() && record_system) {
    // An empty list is skipped so that the table is not created for nothing.
    if (!empty(*s.system_freed_pages)) {
      const auto types = TableTypes::of<Value<TransactionIdWithPagination>, Value<PageList>>();
      auto written = s.system_tables->tree().open_table_and_flush_table_root(
          std::string(SYSTEM_FREED_TABLE.name), types, [&](BtreeMut& tree) {
            // Inserting into a system table can replace system pages, which then join the very
            // list being written. The loop goes on until an insert leaves nothing behind.
            return write_entries(tree, s.transaction_id, system_pagination, *s.system_freed_pages,
                                 SYSTEM_PAGES_PER_ENTRY, false);
          });
      if (!written) return written;
    }
  } else if (s.format3()) {
    move_pages(*s.system_freed_pages, *s.post_commit_frees);
  } else {
    move_pages(*s.system_freed_pages, *s.legacy_freed_pages);
  }

  std::lock_guard freed_lock(s.freed_tree_mutex);
  // Pages the legacy tree replaces in itself wait among the post-commit frees. When recording,
  // they are pulled back before each entry and so end up in that same tree; otherwise they stay
  // for durable_commit to free.
  const auto gather = [&] {
    if (record_system) move_pages(*s.post_commit_frees, *s.legacy_freed_pages);
  };
  return write_entries(*s.freed_tree, s.transaction_id, legacy_pagination, *s.legacy_freed_pages,
                       LEGACY_PAGES_PER_ENTRY, true, gather);
}

tl::expected<void, StorageError> WriteTransaction::release_legacy_records(State& s, TransactionId bound) {
  auto& tree = *s.freed_tree;
  auto records = records_below(tree, FreedTableKey{bound, 0}.to_bytes(), true);
  if (!records) return tl::unexpected(std::move(records.error()));
  // The pages are freed before their keys are removed, and both must happen in the same commit: a
  // record left in the tree would release its pages a second time later. An error in between is
  // covered by the latch in commit().
  for (const auto page : records->pages) {
    if (auto r = s.mem->free_recorded(page); !r) return r;
  }
  return remove_keys(tree, records->keys);
}

tl::expected<void, StorageError> WriteTransaction::process_freed_pages(State& s, TransactionId bound) {
  const KeyBytes upper = record_key(bound, 0);
  for (const auto& definition : {DATA_FREED_TABLE, SYSTEM_FREED_TABLE}) {
    auto length = system_table_length(s.system_tables->tree(), definition.name);
    if (!length) return tl::unexpected(std::move(length.error()));
    // A missing table has length zero, so it is passed over here and not created by the open
    // below.
    if (*length == 0) continue;
    auto table = s.system_tables->open_system_table(definition);
    if (!table) return tl::unexpected(std::move(table.error()));
    auto records = records_below(table->tree(), upper, false);
    if (!records) return tl::unexpected(std::move(records.error()));
    // The records were read completely beforehand, so neither freeing pages nor removing keys
    // disturbs a running iteration.
    for (const auto page : records->pages) {
      if (auto r = s.mem->free_recorded(page); !r) return r;
    }
    if (auto r = remove_keys(table->tree(), records->keys); !r) return r;
  }
  return {};
}

}  // namespace oskel
