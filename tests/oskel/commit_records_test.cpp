// What commits record of the pages they free and allocate, in both file
// formats, and when durable commits release those records.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "database_fixture.hpp"
#include "oskel/db/repair.hpp"
#include "oskel/tree_store/freed_tree_records.hpp"
#include "oskel/system_types.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"

namespace oskel::testing {
namespace {

using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::PageHint;
using tree_store::page_store::TransactionalMemory;

using RecordTable = TableDefinition<TransactionIdWithPagination, PageList>;

// One page record, reduced to what the tests compare. The defaulted equality lets a test check
// key, page count and stored size in one go.
struct Entry {
  TransactionId transaction = 0;
  std::uint64_t pagination = 0;
  std::size_t pages = 0;
  // Size of the stored value, which is not tied to the number of pages in it: an entry with far
  // fewer than 400 pages still takes 3202 bytes.
  std::size_t bytes = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

//! Transactions driven straight over a page store (no open sequence), so
//! that both file formats can be looked at record by record.
struct Store {
  // The tracker is seeded with the last committed id, so it can only be built once the page store
  // exists. Checks here are EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit Store(bool format3) {
    auto made = TransactionalMemory::create(std::make_unique<InMemoryBackend>(), true, 4096, std::nullopt, 1 << 22,
                                            1 << 22, format3);
    EXPECT_TRUE(made.has_value());
    mem = std::shared_ptr<TransactionalMemory>(std::move(*made));
    EXPECT_TRUE(mem->begin_writable().has_value());
    tracker = std::make_shared<TransactionTracker>(*mem->get_last_committed_transaction_id());
  }

  // Takes the writer's slot in the tracker first and hands its id to the guard, so the slot
  // belongs to the returned transaction.
  WriteTransaction begin() {
    const TransactionId id = tracker->start_write_transaction();
    return WriteTransaction(TransactionGuard::new_write(tracker, id), tracker, mem);
  }
  // The snapshot supplies id, data root and lease together, so the transaction reads exactly the
  // root that the tracker registered. The lease moves into the transaction and lives as long as it
  // does.
  ReadTransaction read() {
    auto start = tracker->begin_read_snapshot(*mem);
    auto txn = ReadTransaction::create(mem, TransactionGuard::new_read(tracker, start.id), start.data_root,
                                       std::move(start.lease));
    EXPECT_TRUE(txn.has_value());
    return std::move(*txn);
  }
  //! Commits `n` keys of `bytes`-long values (replacing what they held).
  TransactionId fill(std::uint64_t n, std::size_t bytes, char fill_char,
                     CommitDurability durability = CommitDurability::Sync) {
    auto txn = begin();
    txn.set_durability(durability);
    // Read before the commit so that callers can match records to the transaction that made them.
    const TransactionId id = txn.transaction_id();
    {
      auto table = txn.open_table(VALUES);
      EXPECT_TRUE(table.has_value());
      // Keys are 0 to n - 1, so a second fill with the same n replaces every row and thereby frees
      // the pages of the fill before it.
      for (std::uint64_t k = 0; k < n; ++k) EXPECT_TRUE(table->insert(k, std::string(bytes, fill_char)).has_value());
    }
    EXPECT_TRUE(txn.commit().has_value());
    return id;
  }

  //! The entries of a page-record system table of the latest commit.
  std::vector<Entry> entries(std::string_view name) {
    // Opened straight from the system root with no transaction guard, so nothing is pinned and
    // looking at the records does not change which ones a later commit may release.
    auto tables = tree_store::TableTree::create(mem->get_system_root(), PageHint::None, nullptr, mem);
    EXPECT_TRUE(tables.has_value());
    auto table = ReadOnlyTable<TransactionIdWithPagination, PageList>::open(*tables, RecordTable{name}, nullptr, mem);
    // A table that cannot be opened counts as having no entries, so tests can ask for tables that
    // no commit has created.
    if (!table) return {};
    std::vector<Entry> out;
    auto range = table->range_all();
    EXPECT_TRUE(range.has_value());
    while (auto item = range->next()) {
      EXPECT_TRUE(item->has_value());
      const auto key = *Value<TransactionIdWithPagination>::from_bytes((*item)->first.bytes());
      const auto list = *PageList::from_bytes((*item)->second.bytes());
      out.push_back({key.transaction_id, key.pagination_id, list.len(), (*item)->second.bytes().size()});
    }
    return out;
  }
  // Tells an absent table from an empty one, which entries() reports alike.
  bool has_system_table(std::string_view name) {
    auto tables = tree_store::TableTree::create(mem->get_system_root(), PageHint::None, nullptr, mem);
    auto names = tables->list_tables(tree_store::TableType::Normal);
    return std::find(names->begin(), names->end(), std::string(name)) != names->end();
  }

  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
};

TEST(CommitRecordsTest, UserPagesFreedByOneCommitFillEntriesOf400FromTheEnd) {
  Store store(true);
  store.fill(3000, 500, 'a');
  std::uint64_t table_pages = 0;
  {
    auto reader = store.read();
    auto table = reader.open_untyped_table(std::string(VALUES.name));
    ASSERT_TRUE(table.has_value());
    const auto stats = table->stats();
    table_pages = stats->leaf_page_count + stats->branch_page_count;
  }
  // These bounds make the expected split certain: with one more page for the table of tables, the
  // total lies between 402 and 800, which is one full entry of 400 and one partial entry. For 430
  // table pages the entries hold 400 and 31.
  ASSERT_GT(table_pages, 400U);
  ASSERT_LT(table_pages, 800U);

  auto txn = store.begin();
  const TransactionId id = txn.transaction_id();
  ASSERT_EQ(txn.delete_table(std::string(VALUES.name)), true);
  ASSERT_TRUE(txn.commit().has_value());

  // The table's pages and the replaced page of the table of tables.
  const auto entries = store.entries(DATA_FREED_TABLE.name);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0], (Entry{id, 0, 400, 3202}));
  EXPECT_EQ(entries[1], (Entry{id, 1, table_pages + 1 - 400, 3202}));
  // Without a savepoint no allocated pages are kept.
  EXPECT_TRUE(store.entries(DATA_ALLOCATED_TABLE.name).empty());
}

TEST(CommitRecordsTest, DurableCommitReleasesRecordsNoLiveSnapshotNeeds) {
  Store store(true);
  const auto t1 = store.fill(200, 300, 'a');
  const auto t2 = store.fill(200, 300, 'b');  // frees t1's pages
  (void)t1;
  // Held in an optional so that the snapshot can be ended in the middle of the test.
  std::optional<ReadTransaction> reader(store.read());  // snapshot t2
  const auto t3 = store.fill(200, 300, 'c');            // releases nothing a reader of t2 needs
  const auto t4 = store.fill(200, 300, 'd');
  auto transactions = [&] {
    std::set<TransactionId> ids;
    // A set, because one transaction may own several entries that differ only in their pagination.
    for (const auto& e : store.entries(DATA_FREED_TABLE.name)) ids.insert(e.transaction);
    return ids;
  };
  // t2's records (t1's pages) are released; t3 and t4 freed pages of the
  // reader's snapshot and keep them.
  EXPECT_EQ(transactions(), (std::set<TransactionId>{t3, t4}));
  // The rows were overwritten twice since the snapshot, so reading 'b' shows that its pages were
  // not reused.
  EXPECT_EQ(get(*reader, 5), std::string(300, 'b'));

  reader.reset();
  const auto t5 = store.fill(200, 300, 'e');
  // With no reader every earlier record goes; the commit keeps its own.
  EXPECT_EQ(transactions(), (std::set<TransactionId>{t5}));
  (void)t2;
}

// Until a durable commit follows, a crash falls back to the state before n1, which still needs the
// pages n1 freed. So d1 must leave n1's record in place, and only d2 can release it, together with
// d1's own.
TEST(CommitRecordsTest, NonDurableRecordsWaitForTheSecondDurableCommit) {
  Store store(true);
  store.fill(100, 300, 'a');
  const auto n1 = store.fill(100, 300, 'b', CommitDurability::NoSync);
  const auto d1 = store.fill(100, 300, 'c');
  auto transactions = [&] {
    std::set<TransactionId> ids;
    for (const auto& e : store.entries(DATA_FREED_TABLE.name)) ids.insert(e.transaction);
    return ids;
  };
  EXPECT_TRUE(transactions().contains(n1));
  const auto d2 = store.fill(100, 300, 'd');
  EXPECT_FALSE(transactions().contains(n1));
  EXPECT_FALSE(transactions().contains(d1));
  EXPECT_TRUE(transactions().contains(d2));
}

TEST(CommitRecordsTest, Format2KeepsRecordsInTheLegacyFreedTreeOnly) {
  Store store(false);
  store.fill(300, 300, 'a');
  store.fill(300, 300, 'b');
  // The second fill replaced the first one's pages, so there is something to record, and it must
  // show up here and not in the system tables.
  EXPECT_TRUE(store.mem->get_freed_root().has_value());
  for (const auto name : {DATA_FREED_TABLE.name, SYSTEM_FREED_TABLE.name, DATA_ALLOCATED_TABLE.name}) {
    EXPECT_TRUE(store.entries(name).empty()) << name;
  }
  auto txn = store.begin();
  EXPECT_TRUE(txn.version_asserts().has_value());
  EXPECT_EQ(txn.pending_free_pages(), true);
}

TEST(CommitRecordsTest, QuickRepairCommitSavesTheAllocatorStateUntilTheNextDurableCommit) {
  // Both formats must behave alike here, although they keep their page records in different
  // places.
  for (const bool format3 : {false, true}) {
    Store store(format3);
    store.fill(50, 300, 'a');
    {
      auto txn = store.begin();
      txn.set_durability(CommitDurability::DeferredSync);
      txn.set_quick_repair(true);
      ASSERT_TRUE(txn.commit().has_value());
    }
    // The transaction asked only for quick repair; the two-phase commit is expected to come with
    // it.
    EXPECT_TRUE(store.mem->used_two_phase_commit()) << format3;
    EXPECT_TRUE(store.has_system_table(ALLOCATOR_STATE_TABLE.name)) << format3;
    {
      auto found = db::get_allocator_state_table(store.mem);
      ASSERT_TRUE(found.has_value());
      // The outer result says the lookup did not fail, the inner one that a saved state was found.
      EXPECT_TRUE(found->has_value()) << format3;
    }
    // An ordinary commit changes which pages are allocated, so a state saved earlier would no
    // longer match and has to go.
    store.fill(50, 300, 'b');
    EXPECT_FALSE(store.has_system_table(ALLOCATOR_STATE_TABLE.name)) << format3;
  }
}

TEST(CommitRecordsTest, AFailedChangeMayNotCommit) {
  // A change that meets a damaged page stops half way; the commit must
  // refuse the transaction with that error and roll it back.
  auto disk = std::make_shared<FaultDisk>();
  auto made = TransactionalMemory::create(std::make_unique<FaultInjectionBackend>(disk), true, 4096, std::nullopt,
                                          1 << 20, 1 << 20, true);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<TransactionalMemory> mem(std::move(*made));
  ASSERT_TRUE(mem->begin_writable().has_value());
  auto tracker = std::make_shared<TransactionTracker>(*mem->get_last_committed_transaction_id());
  // Does what Store::begin does, but over a disk whose bytes the test can alter.
  auto begin = [&] {
    return WriteTransaction(TransactionGuard::new_write(tracker, tracker->start_write_transaction()), tracker, mem);
  };
  // No other row contains this run of 'z', so searching the raw disk for it finds the leaf of key
  // 1999.
  const std::string marker(100, 'z');
  {
    auto txn = begin();
    {
      auto table = txn.open_table(VALUES);
      for (std::uint64_t k = 0; k < 2000; ++k) {
        ASSERT_TRUE(table->insert(k, k == 1999 ? marker : std::string(100, 'a')).has_value());
      }
    }
    ASSERT_TRUE(txn.commit().has_value());
  }
  {
    // Damage the type byte of the leaf that holds key 1999.
    std::lock_guard lock(disk->mutex);
    const auto at = std::search(disk->current.begin(), disk->current.end(), marker.begin(), marker.end());
    ASSERT_NE(at, disk->current.end());
    const auto offset = static_cast<std::size_t>(at - disk->current.begin());
    // Rounds down to the start of the 4096-byte page: offset 10300 gives 10300 - 2108 = 8192.
    disk->current[offset - offset % 4096] = 0x7F;
  }
  // Without this, reads could be served from the cached, undamaged copy and the insert would not
  // meet the damage.
  mem->clear_read_cache();
  // Root and page count are taken before the transaction starts, as the state the rollback must
  // restore.
  const auto root = mem->get_data_root();
  const auto allocated = *mem->count_allocated_pages();

  auto txn = begin();
  {
    auto table = txn.open_table(VALUES);
    ASSERT_TRUE(table.has_value());
    // This change succeeds in an undamaged leaf, so the transaction already has work to undo when
    // the next one fails.
    ASSERT_TRUE(table->insert(1, "changed").has_value());
    auto failed = table->insert(1999, "changed");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), StorageError::Kind::Corrupted);
  }
  auto refused = txn.commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().storage().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(mem->get_data_root(), root);
  EXPECT_EQ(*mem->count_allocated_pages(), allocated);
  // Damage met while reading must not put the whole store into a failed state, or the commit below
  // would be refused.
  EXPECT_FALSE(mem->storage_failure());
  // The writer's slot is free again and the store still takes commits.
  auto next = begin();
  {
    auto table = next.open_table(VALUES);
    // Key 1 lies far from key 1999, so this path avoids the leaf that is still damaged.
    ASSERT_TRUE(table->insert(1, "after").has_value());
  }
  EXPECT_TRUE(next.commit().has_value());
}

TEST(CommitRecordsTest, ARecordedPageThatIsNotAllocatedIsCorrupted) {
  Store store(true);
  store.fill(50, 300, 'a');
  auto txn = store.begin();  // holds the writer while pages are freed
  const auto root = store.mem->get_data_root();
  ASSERT_TRUE(root.has_value());
  struct Case {
    tree_store::page_store::PageNumber page;
    bool ok;
  };
  // The root of the data tree is certainly allocated, so the bad page numbers are derived from it
  // by changing one coordinate each.
  const auto allocated = root->root;
  const Case cases[] = {
      {tree_store::page_store::PageNumber(allocated.region + 7, 0, 0), false},       // no such region
      {tree_store::page_store::PageNumber(allocated.region, 0xFFFFF, 0), false},     // past the region's pages
      {tree_store::page_store::PageNumber(allocated.region, allocated.page_index + 1000, 0), false},  // free
      {allocated, true},
  };
  // The valid page has to come last: freeing it really gives up the root page of the data tree.
  for (const auto& c : cases) {
    auto freed = store.mem->free_recorded(c.page);
    EXPECT_EQ(freed.has_value(), c.ok) << c.page.debug();
    if (!c.ok) {
      EXPECT_EQ(freed.error().kind(), StorageError::Kind::Corrupted);
    }
  }
}

TEST(CommitRecordsTest, Format3RefusesEntriesInTheLegacyFreedTree) {
  Store store(true);
  store.fill(10, 100, 'a');
  {
    // Baseline: the same checks pass while the legacy tree is empty. The block also ends this
    // transaction, which frees the writer's slot for the hand-made commit below.
    auto txn = store.begin();
    EXPECT_TRUE(txn.version_asserts().has_value());
    EXPECT_EQ(txn.pending_free_pages(), false);
  }
  // A commit naming a legacy freed tree with one entry, as no format-3
  // writer makes it.
  auto freed = std::make_shared<tree_store::FreedPages>();
  auto ignore = std::make_shared<tree_store::AllocatedPages>(tree_store::page_store::PageTrackerPolicy::ignore());
  tree_store::BtreeMut legacy(std::nullopt, nullptr, store.mem, freed, ignore,
                              tree_store::TreeLayout{16, std::nullopt, &tree_store::FreedTableKey::compare});
  const std::vector<std::uint8_t> empty_list(802, 0);
  ASSERT_TRUE(legacy.insert(tree_store::FreedTableKey{1, 0}.to_bytes(), empty_list).has_value());
  // Produces the root that the commit stores, so it has to run after the last insert.
  auto legacy_root = legacy.finalize_dirty_checksums();
  ASSERT_TRUE(legacy_root.has_value());
  const TransactionId id = store.tracker->start_write_transaction();
  // Data and system roots are passed on unchanged, so the legacy tree is the only difference that
  // the next transaction can object to.
  ASSERT_TRUE(store.mem->commit(store.mem->get_data_root(), store.mem->get_system_root(), *legacy_root, id, false, false)
                  .has_value());
  // No guard owns this id, so the slot is given back by hand before the next begin().
  store.tracker->end_write_transaction(id);

  auto txn = store.begin();
  auto refused = txn.version_asserts();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::Corrupted);
}

TEST(CommitRecordsTest, StatsOfTheWholeStore) {
  Store store(true);
  store.fill(500, 300, 'a');
  auto txn = store.begin();
  auto stats = txn.stats();
  ASSERT_TRUE(stats.has_value());
  const auto free_pages = *store.mem->count_free_pages();
  EXPECT_EQ(stats->page_size, 4096U);
  // The open transaction has changed nothing yet, so both counts describe the same state.
  EXPECT_EQ(stats->allocated_pages, *store.mem->count_allocated_pages());
  // Wholly free pages count as fragmented too, which makes them a lower bound.
  EXPECT_GE(stats->fragmented_bytes, free_pages * 4096);
  // The rows alone take 500 * 308 = 154000 bytes, far more than one 4096-byte page, so there must
  // be several leaves with a branch above them.
  EXPECT_GE(stats->tree_height, 2U);
  EXPECT_GT(stats->leaf_pages, 1U);
  EXPECT_GE(stats->stored_leaf_bytes, 500U * (8 + 300));
  EXPECT_GT(stats->metadata_bytes, 0U);
}

}  // namespace
}  // namespace oskel::testing
