// Repair after a crash: the allocators rebuilt from what the last good commit
// reaches, the fall-back to the other commit slot, the callback's progress and
// abort, the saved allocator state, and damaged files that must end in a
// clear error instead of a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_injection_backend.hpp"
#include "namespace_fixture.hpp"
#include "oskel/db/allocator_state_tree.hpp"
#include "oskel/db/repair.hpp"
#include "oskel/tree_store/freed_tree_records.hpp"

namespace oskel::testing {
namespace {

using db::RepairRoots;
using db::RepairSession;

constexpr std::size_t PAGE = 4096;
constexpr TableDefinition<std::uint64_t, std::uint64_t> NUMBERS{"numbers"};
constexpr TableDefinition<std::uint64_t, std::uint64_t> OTHER{"other"};

std::shared_ptr<TransactionalMemory> open_store(const std::shared_ptr<FaultDisk>& disk, bool v3) {
  auto mem = TransactionalMemory::create(std::make_unique<FaultInjectionBackend>(disk), true, PAGE, std::nullopt,
                                         1 << 22, 1 << 22, v3);
  EXPECT_TRUE(mem.has_value()) << mem.error().to_string();
  if (!mem) return nullptr;
  return std::shared_ptr<TransactionalMemory>(std::move(*mem));
}

//! A database file on a crash-test disk, written through the namespaces the
//! way write transactions write it.
struct RepairDb {
  explicit RepairDb(bool v3 = true) : disk(std::make_shared<FaultDisk>()) {
    db.mem = open_store(disk, v3);
    EXPECT_TRUE(db.mem->begin_writable().has_value());
    db.tracker = std::make_shared<TransactionTracker>(0);
  }

  //! Commits the writer's tables as the database does, in one or two phases.
  void commit(Writer& w, bool two_phase) {
    auto closed = w.tables->tree().flush_and_close();
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    auto& sys = w.system->tree();
    ASSERT_TRUE(sys.flush_table_root_updates().has_value());
    auto system_root = sys.finalize_dirty_checksums();
    ASSERT_TRUE(system_root.has_value());
    sys.clear_root_updates_and_close();
    ASSERT_TRUE(db.mem->commit(closed->root, *system_root, std::nullopt, w.id, false, two_phase).has_value());
    w.tables.reset();
    w.system.reset();
    db.tracker->end_write_transaction(w.id);
    w.ended = true;
  }

  //! One transaction that puts `key` → `value` into `table`.
  void put(const TableDefinition<std::uint64_t, std::uint64_t>& table, std::uint64_t key, std::uint64_t value,
           bool two_phase = false) {
    Writer w(db);
    {
      auto t = w.tables->open_table(table);
      ASSERT_TRUE(t.has_value()) << t.error().to_string();
      ASSERT_TRUE(t->insert(key, value).has_value());
    }
    commit(w, two_phase);
  }

  //! What a crash right now leaves on the disk (every commit was synced).
  [[nodiscard]] std::shared_ptr<FaultDisk> crash() const {
    return std::make_shared<FaultDisk>(disk->crash_image(CrashPolicy::DropUnsynced, 0));
  }

  std::shared_ptr<FaultDisk> disk;
  NamespaceDb db;  // its own store is replaced by the one on `disk`
};

//! The root page of `table` in the latest commit of `mem`.
PageNumber table_root_page(const std::shared_ptr<TransactionalMemory>& mem,
                           const TableDefinition<std::uint64_t, std::uint64_t>& table) {
  auto tables = TableTree::create(mem->get_data_root(), page_store::PageHint::None, nullptr, mem);
  EXPECT_TRUE(tables.has_value());
  auto def = tables->get_table(std::string(table.name), TableType::Normal, TableDefinition<std::uint64_t, std::uint64_t>::types());
  EXPECT_TRUE(def.has_value() && def->has_value());
  return (*def)->root()->root;
}

//! The value of `key` in `table` at the latest commit, if any.
std::optional<std::uint64_t> read(const std::shared_ptr<TransactionalMemory>& mem,
                                  const TableDefinition<std::uint64_t, std::uint64_t>& table, std::uint64_t key) {
  auto tables = TableTree::create(mem->get_data_root(), page_store::PageHint::None, nullptr, mem);
  EXPECT_TRUE(tables.has_value());
  auto def = tables->get_table(std::string(table.name), TableType::Normal, TableDefinition<std::uint64_t, std::uint64_t>::types());
  EXPECT_TRUE(def.has_value());
  if (!def || !*def) return std::nullopt;
  auto tree = Btree::create((*def)->root(), page_store::PageHint::None, nullptr, mem,
                            layout_of<std::uint64_t, std::uint64_t>());
  EXPECT_TRUE(tree.has_value());
  const auto key_bytes = Value<std::uint64_t>::as_bytes(key);
  auto got = tree->get(Bytes(key_bytes.data(), key_bytes.size()));
  EXPECT_TRUE(got.has_value());
  if (!got || !*got) return std::nullopt;
  return *Value<std::uint64_t>::from_bytes((*got)->bytes());
}

//! Flips one byte of the value bytes of a one-pair u64 → u64 leaf on `disk`,
//! so that the page no longer matches its checksum but still decodes.
void damage_leaf(FaultDisk& disk, const TransactionalMemory& geometry, PageNumber page) {
  const auto full = geometry.header_snapshot().layout().full_region_layout();
  const auto [start, end] = page.address_range(PAGE, full.len(), std::uint64_t{full.header_pages()} * PAGE);
  const std::uint64_t at = start + 4 + 8;  // past type, count and the one key
  ASSERT_LT(at, end);
  disk.durable.at(at) ^= 0x5A;
  disk.current.at(at) ^= 0x5A;
}

//! Whether a writer that takes every free page gets `page`; the pages are
//! given back afterwards.
bool handed_out(const std::shared_ptr<TransactionalMemory>& mem, PageNumber page) {
  bool found = false;
  const std::uint64_t free_pages = *mem->count_free_pages();
  auto ignore = PageTrackerPolicy::ignore();
  for (std::uint64_t i = 0; i < free_pages; ++i) {
    auto got = mem->allocate(PAGE, ignore);
    EXPECT_TRUE(got.has_value());
    if (got && got->get_page_number() == page) found = true;
  }
  EXPECT_TRUE(mem->rollback_uncommitted_writes().has_value());
  return found;
}

struct Progress {
  std::vector<double> seen;
  std::optional<double> abort_at;
  db::Builder::RepairCallback callback() {
    return [this](RepairSession& session) {
      seen.push_back(session.progress());
      if (abort_at == session.progress()) session.abort();
    };
  }
};

//! Opens the crashed file, which must need repair, and repairs it.
struct Reopened {
  Reopened(const std::shared_ptr<FaultDisk>& disk, bool v3 = true) : mem(open_store(disk, v3)) {
    EXPECT_TRUE(*mem->needs_repair());
  }
  tl::expected<RepairRoots, DatabaseError> repair(const db::MultimapWalksRef& walks = nullptr) {
    return db::do_repair(mem, progress.callback(), walks);
  }
  //! What the database does with the roots: make the file writable again
  //! and commit them.
  void commit(const RepairRoots& roots) {
    ASSERT_TRUE(mem->begin_writable().has_value());
    const TransactionId next = *mem->get_last_committed_transaction_id() + 1;
    ASSERT_TRUE(mem->commit(roots.data_root, roots.system_root, roots.freed_root, next, false, false).has_value());
  }

  std::shared_ptr<TransactionalMemory> mem;
  Progress progress;
};

TEST(RepairTest, AFileWithoutRootsRepairsToNothingAllocated) {
  for (const bool v3 : {true, false}) {
    SCOPED_TRACE(v3 ? "format 3" : "format 2");
    RepairDb file(v3);
    Reopened after(file.crash(), v3);
    auto roots = after.repair();
    ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
    EXPECT_EQ(*roots, RepairRoots{});
    EXPECT_EQ(after.progress.seen, (std::vector<double>{0.6, 0.9}));
    EXPECT_FALSE(*after.mem->needs_repair());
    // Format 2 keeps its region tracker in a page of its own; format 3 has
    // no page left allocated at all.
    if (v3) {
      EXPECT_EQ(*after.mem->count_allocated_pages(), 0u);
    }
    after.commit(*roots);
  }
}

TEST(RepairTest, AnIntactFileKeepsEveryTableAndItsPages) {
  RepairDb file;
  file.put(NUMBERS, 1, 10);
  file.put(OTHER, 2, 20);
  const std::uint64_t allocated = *file.db.mem->count_allocated_pages();
  const RepairRoots before{file.db.mem->get_data_root(), file.db.mem->get_system_root(), std::nullopt};

  Reopened after(file.crash());
  auto roots = after.repair();
  ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
  EXPECT_EQ(*roots, before);
  // The writer fixture never frees replaced pages, so the first commit's
  // pages are still allocated in the live store but unreachable: the repair
  // frees them.
  EXPECT_LT(*after.mem->count_allocated_pages(), allocated);
  EXPECT_GT(*after.mem->count_allocated_pages(), 0u);
  after.commit(*roots);
  EXPECT_EQ(read(after.mem, NUMBERS, 1), 10u);
  EXPECT_EQ(read(after.mem, OTHER, 2), 20u);
}

// A commit made in one phase can be torn: the header names the new slot but
// its pages did not all reach the disk. The repair must fall back to the
// previous commit rather than refuse the file or keep the torn one.
TEST(RepairTest, ADamagedPrimaryFallsBackToTheOtherSlotAfterASinglePhaseCommit) {
  RepairDb file;
  file.put(NUMBERS, 1, 10);
  const RepairRoots older{file.db.mem->get_data_root(), file.db.mem->get_system_root(), std::nullopt};
  file.put(NUMBERS, 1, 20);
  auto disk = file.crash();
  damage_leaf(*disk, *file.db.mem, table_root_page(file.db.mem, NUMBERS));

  Reopened after(disk);
  auto roots = after.repair();
  ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
  EXPECT_EQ(after.progress.seen, (std::vector<double>{0.3, 0.6, 0.9}));
  EXPECT_EQ(*roots, older);
  after.commit(*roots);
  EXPECT_EQ(read(after.mem, NUMBERS, 1), 10u);
}

// A two-phase commit made its slot durable before naming it primary, so a
// damaged primary is real corruption: silently going back a commit would
// lose data the caller was told is durable.
TEST(RepairTest, ADamagedPrimaryAfterATwoPhaseCommitIsCorruption) {
  RepairDb file;
  file.put(NUMBERS, 1, 10);
  file.put(NUMBERS, 1, 20, /*two_phase=*/true);
  auto disk = file.crash();
  damage_leaf(*disk, *file.db.mem, table_root_page(file.db.mem, NUMBERS));

  Reopened after(disk);
  auto roots = after.repair();
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error().to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit");
  EXPECT_TRUE(after.progress.seen.empty());
  EXPECT_TRUE(*after.mem->needs_repair());
}

TEST(RepairTest, BothSlotsDamagedIsCorruption) {
  RepairDb file;
  file.put(NUMBERS, 1, 10);
  const PageNumber older = table_root_page(file.db.mem, NUMBERS);
  file.put(NUMBERS, 1, 20);
  const PageNumber newer = table_root_page(file.db.mem, NUMBERS);
  ASSERT_NE(older, newer);
  auto disk = file.crash();
  damage_leaf(*disk, *file.db.mem, older);
  damage_leaf(*disk, *file.db.mem, newer);

  Reopened after(disk);
  auto roots = after.repair();
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error().to_string(), "DB corrupted: Failed to repair database. All roots are corrupted");
  EXPECT_EQ(after.progress.seen, std::vector<double>{0.3});
  EXPECT_TRUE(*after.mem->needs_repair());
}

// The two slots of a file share its format version. A damaged file whose
// other slot claims another version must not switch to it: the store would
// then keep its allocators in the wrong place.
TEST(RepairTest, AnOtherSlotOfAnotherFormatVersionIsCorruption) {
  RepairDb file(/*v3=*/false);
  file.put(NUMBERS, 1, 10);
  file.put(NUMBERS, 1, 20);
  auto disk = file.crash();
  damage_leaf(*disk, *file.db.mem, table_root_page(file.db.mem, NUMBERS));
  {
    // Rewrite the other slot as version 3, with a matching slot checksum.
    auto parsed = page_store::DatabaseHeader::from_bytes(
        std::span<const std::uint8_t, page_store::DB_HEADER_SIZE>(disk->current.data(), page_store::DB_HEADER_SIZE));
    ASSERT_TRUE(parsed.has_value());
    auto header = parsed->first;
    header.secondary_slot().version = page_store::FILE_FORMAT_VERSION3;
    const auto bytes = header.to_bytes(true);
    std::copy(bytes.begin(), bytes.end(), disk->current.begin());
    std::copy(bytes.begin(), bytes.end(), disk->durable.begin());
  }
  Reopened after(disk, false);
  auto roots = after.repair();
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error().to_string(),
            "DB corrupted: The other commit slot has file format version 3, the file has version 2");
  EXPECT_TRUE(*after.mem->needs_repair());
}

// An aborted repair must leave the file needing repair, so that the next
// open repairs it in full instead of trusting half-rebuilt allocators.
TEST(RepairTest, AnAbortedRepairLeavesTheFileToBeRepairedAgain) {
  for (const double abort_at : {0.3, 0.6, 0.9}) {
    SCOPED_TRACE(abort_at);
    RepairDb file;
    file.put(NUMBERS, 1, 10);
    file.put(NUMBERS, 1, 20);
    auto disk = file.crash();
    const bool switch_slot = abort_at == 0.3;
    if (switch_slot) damage_leaf(*disk, *file.db.mem, table_root_page(file.db.mem, NUMBERS));
    {
      Reopened first(disk);
      first.progress.abort_at = abort_at;
      auto roots = first.repair();
      ASSERT_FALSE(roots.has_value());
      EXPECT_EQ(roots.error().kind(), DatabaseError::Kind::RepairAborted);
      EXPECT_EQ(roots.error().to_string(), "Database repair aborted.");
      EXPECT_EQ(first.progress.seen.back(), abort_at);
      EXPECT_TRUE(*first.mem->needs_repair());
    }  // closing the store must not mark the file clean
    Reopened second(disk);
    auto roots = second.repair();
    ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
    second.commit(*roots);
    EXPECT_EQ(read(second.mem, NUMBERS, 1), switch_slot ? 10u : 20u);
  }
}

// Pages that a commit freed but a reader may still see are listed, not
// reachable from any tree. A repair that forgot the lists would hand them out
// again while an older snapshot's pages are still needed.
TEST(RepairTest, PagesListedAsFreedStayAllocated) {
  struct Case {
    const char* name;
    bool v3;
    bool listed;
  };
  for (const Case& c : {Case{"data_pages_unreachable", true, true}, Case{"not listed", true, false},
                        Case{"legacy freed tree", false, true}}) {
    SCOPED_TRACE(c.name);
    RepairDb file(c.v3);
    file.put(NUMBERS, 1, 10);
    PageNumber listed;
    {
      Writer w(file.db);
      {
        auto ignore = PageTrackerPolicy::ignore();
        auto page = file.db.mem->allocate(PAGE, ignore);
        ASSERT_TRUE(page.has_value());
        listed = page->get_page_number();
      }
      if (c.v3 && c.listed) {
        auto table = w.system->open_system_table(DATA_FREED_TABLE);
        ASSERT_TRUE(table.has_value()) << table.error().to_string();
        auto slot = table->insert_reserve(TransactionIdWithPagination{w.id, 0},
                                          static_cast<std::uint32_t>(PageList::required_bytes(1)),
                                          PageList::initialize);
        ASSERT_TRUE(slot.has_value());
        oskel::PageListMut(slot->as_mut()).push(listed);
      }
      file.commit(w, false);
    }
    if (!c.v3) {
      // Format 2 lists freed pages in the legacy freed tree, committed as
      // the third root.
      auto freed_pages = std::make_shared<FreedPages>();
      auto tracker = std::make_shared<AllocatedPages>(PageTrackerPolicy::ignore());
      BtreeMut freed(std::nullopt, nullptr, file.db.mem, freed_pages, tracker,
                     TreeLayout{FreedTableKey::WIDTH, std::nullopt, &FreedTableKey::compare});
      ByteString list(FreedPageList::required_bytes(1), 0);
      list[0] = 1;
      const auto packed = Value<std::uint64_t>::as_bytes(listed.to_u64());
      std::copy(packed.begin(), packed.end(), list.begin() + 2);
      const auto key = FreedTableKey{7, 0}.to_bytes();
      ASSERT_TRUE(freed.insert(Bytes(key.data(), key.size()), as_bytes(list)).has_value());
      auto root = freed.finalize_dirty_checksums();
      ASSERT_TRUE(root.has_value());
      ASSERT_TRUE(file.db.mem
                      ->commit(file.db.mem->get_data_root(), file.db.mem->get_system_root(), *root, 9, false, false)
                      .has_value());
    }

    Reopened after(file.crash(), c.v3);
    auto roots = after.repair();
    ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
    after.commit(*roots);
    // The first writer after the repair takes every free page; the listed
    // one must not be among them.
    EXPECT_EQ(handed_out(after.mem, listed), !c.listed);
    EXPECT_EQ(read(after.mem, NUMBERS, 1), 10u);
  }
}

//! Stands in for the multimap table layer: the outer tree is a plain tree,
//! and one value subtree hangs from it.
class OneSubtreeWalks : public MultimapTreeWalks {
 public:
  std::optional<BtreeHeader> subtree;

  tl::expected<void, StorageError> visit_all_pages(const std::optional<BtreeHeader>& root, TransactionalMemory& mem,
                                                   std::optional<std::size_t> key_width, std::optional<std::size_t>,
                                                   const PageVisitor& visitor) const override {
    if (auto outer = tree_store::UntypedBtree(root, mem, key_width, std::nullopt).visit_all_pages(visitor); !outer)
      return outer;
    return tree_store::UntypedBtree(subtree, mem, std::nullopt, std::nullopt).visit_all_pages(visitor);
  }
  tl::expected<BtreeHeader, StorageError> relocate_subtrees(const BtreeHeader& root, std::optional<std::size_t>,
                                                            std::optional<std::size_t>, TransactionalMemory&,
                                                            FreedPages&, const RelocationMap&) const override {
    return root;
  }
  tl::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
      const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width, std::optional<std::size_t>,
      TransactionalMemory& mem) const override {
    return UntypedBtreeMut(root, mem, nullptr, key_width, std::nullopt).finalize_dirty_checksums();
  }
  tl::expected<bool, StorageError> verify_tree_and_subtree_checksums(const std::optional<BtreeHeader>& root,
                                                                     std::optional<std::size_t> key_width,
                                                                     std::optional<std::size_t>,
                                                                     TransactionalMemory& mem) const override {
    auto outer = RawBtree(root, key_width, std::nullopt, mem).verify_checksum();
    if (!outer || !*outer) return outer;
    return RawBtree(subtree, std::nullopt, std::nullopt, mem).verify_checksum();
  }
  tl::expected<TreeStats, StorageError> stats(PageNumber root, TransactionalMemory& mem,
                                              std::optional<std::size_t> key_width,
                                              std::optional<std::size_t>) const override {
    return btree_stats(root, mem, key_width, std::nullopt);
  }
};

// Value subtrees of a multimap table are reachable only through the multimap
// walks: a repair that skipped them would free pages the table still uses.
TEST(RepairTest, ValueSubtreesOfMultimapTablesStayAllocated) {
  RepairDb file;
  auto walks = std::make_shared<OneSubtreeWalks>();
  auto freed = std::make_shared<FreedPages>();
  auto allocated = std::make_shared<AllocatedPages>(PageTrackerPolicy::new_tracking());
  const TableTypes types = TableTypes::of<Value<std::uint64_t>, Value<std::uint64_t>>();
  {
    BtreeMut subtree(std::nullopt, nullptr, file.db.mem, freed, allocated, layout_of<std::uint64_t, std::uint64_t>());
    for (std::uint64_t i = 0; i < 3; ++i) {
      const auto k = Value<std::uint64_t>::as_bytes(i);
      ASSERT_TRUE(subtree.insert(Bytes(k.data(), k.size()), Bytes(k.data(), k.size())).has_value());
    }
    auto root = subtree.finalize_dirty_checksums();
    ASSERT_TRUE(root.has_value());
    walks->subtree = *root;
  }
  {
    TableTreeMut tables(std::nullopt, nullptr, file.db.mem, freed, allocated, walks);
    auto created = tables.get_or_create_table("pairs", TableType::Multimap, types);
    ASSERT_TRUE(created.has_value());
    BtreeMut outer(std::nullopt, nullptr, file.db.mem, freed, allocated, layout_of<std::uint64_t, std::uint64_t>());
    const auto k = Value<std::uint64_t>::as_bytes(1);
    ASSERT_TRUE(outer.insert(Bytes(k.data(), k.size()), Bytes(k.data(), k.size())).has_value());
    tables.stage_update_table_root("pairs", outer.get_root(), 3);
    auto closed = tables.flush_and_close();
    ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
    ASSERT_TRUE(file.db.mem->commit(closed->root, std::nullopt, std::nullopt, 1, false, false).has_value());
  }
  const PageNumber subtree_page = walks->subtree->root;

  {
    Reopened without(file.crash());
    auto roots = db::do_repair(without.mem, {});
    ASSERT_FALSE(roots.has_value());
    EXPECT_EQ(roots.error().to_string(),
              "DB corrupted: A multimap table was met but no multimap walks were supplied");
  }
  Reopened after(file.crash());
  auto roots = db::do_repair(after.mem, {}, walks);
  ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
  after.commit(*roots);
  EXPECT_FALSE(handed_out(after.mem, subtree_page));
  // A damaged subtree page fails verification like any table page: the
  // repair falls back to the commit before, which had no table at all.
  auto damaged = file.crash();
  damage_leaf(*damaged, *file.db.mem, subtree_page);
  Reopened broken(damaged);
  auto fell_back = broken.repair(walks);
  ASSERT_TRUE(fell_back.has_value()) << fell_back.error().to_string();
  EXPECT_EQ(broken.progress.seen.front(), 0.3);
  EXPECT_EQ(*fell_back, RepairRoots{});
}

// Writes the allocator state into "allocator_state" inside a writer, as the
// closing commit does.
void save_allocator_state(RepairDb& file, bool two_phase) {
  Writer w(file.db);
  {
    auto table = w.system->open_system_table(ALLOCATOR_STATE_TABLE);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    db::AllocatorStateTree state(table->tree());
    auto regions = file.db.mem->reserve_allocator_state(state, w.id);
    ASSERT_TRUE(regions.has_value());
    auto saved = file.db.mem->try_save_allocator_state(state, *regions);
    ASSERT_TRUE(saved.has_value() && *saved);
  }
  file.commit(w, two_phase);
}

// A state saved by a single-phase commit may describe a commit that did not
// fully reach the disk; only a two-phase commit makes it trustworthy.
TEST(RepairTest, ASavedAllocatorStateIsUsedOnlyAfterATwoPhaseCommit) {
  for (const bool two_phase : {false, true}) {
    SCOPED_TRACE(two_phase ? "two-phase" : "single-phase");
    RepairDb file;
    file.put(NUMBERS, 1, 10);
    save_allocator_state(file, two_phase);
    auto found = db::get_allocator_state_table(file.db.mem);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->has_value(), two_phase);

    Reopened after(file.crash());
    auto again = db::get_allocator_state_table(after.mem);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    ASSERT_EQ(again->has_value(), two_phase);
    if (!two_phase) continue;
    db::AllocatorStateTree state(**again);
    ASSERT_TRUE(after.mem->load_allocator_state(state).has_value());
    EXPECT_FALSE(*after.mem->needs_repair());
    EXPECT_EQ(read(after.mem, NUMBERS, 1), 10u);
  }
}

TEST(RepairTest, AStateSavedForAnotherCommitIsNotUsed) {
  RepairDb file;
  save_allocator_state(file, true);
  // A later two-phase commit that does not save the state again.
  file.put(NUMBERS, 1, 10, /*two_phase=*/true);
  auto found = db::get_allocator_state_table(file.db.mem);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_FALSE(found->has_value());
}

// Bytes of a damaged file reach the repair through the system tables; each
// must end the repair with Corrupted and a text naming what was wrong,
// never with a crash, and leave the file needing repair.
TEST(RepairTest, DamagedSystemTablesEndTheRepairWithAClearError) {
  using Key = TransactionIdWithPagination;
  const auto key_bytes = [](const Key& k) { return Value<Key>::as_bytes(k); };
  struct Case {
    const char* name;
    std::function<void(Writer&, RepairDb&)> write;
    std::function<std::string(RepairDb&)> expected;
  };
  const auto text = [](std::string t) { return [t](RepairDb&) { return t; }; };
  const auto outside = [](PageNumber page) {
    return "DB corrupted: page " + page.debug() + " is outside the file or used twice";
  };
  const std::vector<Case> cases = {
      {"page list counting more pages than its bytes",
       [&](Writer& w, RepairDb&) {
         auto table = w.system->open_system_table(DATA_FREED_TABLE);
         ASSERT_TRUE(table.has_value());
         const ByteString value = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         const auto k = key_bytes({w.id, 0});
         ASSERT_TRUE(table->tree().insert(Bytes(k.data(), k.size()), as_bytes(value)).has_value());
       },
       text("DB corrupted: A page list counts 5 pages in 10 bytes")},
      {"listed page in a region the file does not have",
       [&](Writer& w, RepairDb&) {
         auto table = w.system->open_system_table(SYSTEM_FREED_TABLE);
         ASSERT_TRUE(table.has_value());
         auto slot = table->insert_reserve({w.id, 0}, 10, PageList::initialize);
         ASSERT_TRUE(slot.has_value());
         oskel::PageListMut(slot->as_mut()).push(PageNumber(9000, 0, 0));
       },
       text(outside(PageNumber(9000, 0, 0)))},
      {"listed page of an order no region has",
       [&](Writer& w, RepairDb&) {
         auto table = w.system->open_system_table(DATA_FREED_TABLE);
         ASSERT_TRUE(table.has_value());
         auto slot = table->insert_reserve({w.id, 0}, 10, PageList::initialize);
         ASSERT_TRUE(slot.has_value());
         oskel::PageListMut(slot->as_mut()).push(PageNumber::from_u64(std::uint64_t{31} << 59));
       },
       text(outside(PageNumber::from_u64(std::uint64_t{31} << 59)))},
      {"listed page that a table still uses",
       [&](Writer& w, RepairDb& file) {
         const PageNumber used = table_root_page(file.db.mem, NUMBERS);
         auto table = w.system->open_system_table(DATA_FREED_TABLE);
         ASSERT_TRUE(table.has_value());
         auto slot = table->insert_reserve({w.id, 0}, 10, PageList::initialize);
         ASSERT_TRUE(slot.has_value());
         oskel::PageListMut(slot->as_mut()).push(used);
       },
       [&](RepairDb& file) { return outside(table_root_page(file.db.mem, NUMBERS)); }},
      {"page-list table stored with other types",
       [&](Writer& w, RepairDb&) {
         auto created = w.system->tree().get_or_create_table(
             "data_pages_unreachable", TableType::Normal, TableTypes::of<Value<std::uint64_t>, Value<std::uint64_t>>());
         ASSERT_TRUE(created.has_value());
       },
       text("DB corrupted: Unable to open data_pages_unreachable")},
      {"page-list table stored as a multimap table",
       [&](Writer& w, RepairDb&) {
         auto created = w.system->tree().get_or_create_table(
             "system_pages_unreachable", TableType::Multimap, TableTypes::of<Value<Key>, Value<PageList>>());
         ASSERT_TRUE(created.has_value());
       },
       text("DB corrupted: Unable to open system_pages_unreachable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairDb file;
    file.put(NUMBERS, 1, 10);
    {
      Writer w(file.db);
      c.write(w, file);
      if (::testing::Test::HasFatalFailure()) return;
      file.commit(w, false);
    }
    Reopened after(file.crash());
    auto roots = after.repair();
    ASSERT_FALSE(roots.has_value());
    EXPECT_EQ(roots.error().to_string(), c.expected(file));
    EXPECT_TRUE(*after.mem->needs_repair());
  }
}

TEST(RepairTest, AnAllocatorStateTableOfOtherTypesIsCorrupted) {
  RepairDb file;
  {
    Writer w(file.db);
    auto created = w.system->tree().get_or_create_table("allocator_state", TableType::Normal,
                                                        TableTypes::of<Value<std::uint64_t>, Value<std::uint64_t>>());
    ASSERT_TRUE(created.has_value());
    file.commit(w, true);
  }
  auto found = db::get_allocator_state_table(file.db.mem);
  ASSERT_FALSE(found.has_value());
  const std::string text = found.error().to_string();
  EXPECT_EQ(text.rfind("DB corrupted: Unexpected TableError: ", 0), 0u) << text;
  EXPECT_NE(text.find("allocator_state"), std::string::npos) << text;
}

}  // namespace
}  // namespace oskel::testing
