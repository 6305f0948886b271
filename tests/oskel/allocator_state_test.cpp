/*
 * Tests saving the page allocators' state into a table and loading it back, so that a store
 * reopened after a crash need not be repaired. Saving has two steps: a reservation inserts
 * entries, which takes pages and so changes the state being saved, then the save overwrites those
 * entries in place. A commit with the same transaction id follows, and the saved state counts as
 * valid only while that commit is the latest. The table keeps its values in memory, outside the
 * simulated disk, so it can be carried over to the reopened store.
 */
#include <gtest/gtest.h>

#include <map>

#include "fault_injection_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"

namespace oskel::tree_store::page_store {
namespace {

using oskel::testing::CrashPolicy;
using oskel::testing::FaultDisk;
using oskel::testing::FaultInjectionBackend;

constexpr std::size_t PAGE = 4096;
// 128 pages of 4096 bytes make 512 KiB, small enough for a test to fill several regions quickly.
constexpr std::uint64_t SMALL_REGION = 128 * PAGE;

//! A stand-in for the "allocator_state" table: entries in a map, each insert
//! taking a page from the store as a copy-on-write tree would.
class StandinTable final : public AllocatorStateTable {
 public:
  explicit StandinTable(TransactionalMemory& mem) : mem_(&mem) {}

  // The page is allocated only for its effect on the allocators; the value itself goes into the
  // map. A key inserted again offers its earlier page back before taking a new one.
  tl::expected<void, StorageError> insert(const AllocatorStateKey& key,
                                          std::span<const std::uint8_t> value) override {
    auto ignore = PageTrackerPolicy::ignore();
    if (auto old = pages_.find(key); old != pages_.end()) (void)mem_->free_if_uncommitted(old->second, ignore);
    auto page = mem_->allocate(value.size(), ignore);
    if (!page) return tl::unexpected(page.error());
    pages_[key] = page->get_page_number();
    entries_[key].assign(value.begin(), value.end());
    return {};
  }
  // Takes no page from the store, so the allocators stay still while their state is written. The
  // entry must exist and be at least as long as the new value; a shorter value shrinks it.
  tl::expected<void, StorageError> insert_inplace(const AllocatorStateKey& key,
                                                  std::span<const std::uint8_t> value) override {
    auto it = entries_.find(key);
    EXPECT_TRUE(it != entries_.end() && it->second.size() >= value.size());
    it->second.assign(value.begin(), value.end());
    return {};
  }
  tl::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get(const AllocatorStateKey& key) override {
    auto it = entries_.find(key);
    // A missing key is an empty optional, not an error.
    if (it == entries_.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional(it->second);
  }
  // Both ends are inclusive, and the first error from the visitor ends the walk and is returned.
  tl::expected<void, StorageError> range(const AllocatorStateKey& first, const AllocatorStateKey& last,
                                         const Visitor& visit) override {
    for (auto it = entries_.lower_bound(first); it != entries_.end() && !(last < it->first); ++it) {
      if (auto r = visit(it->first, it->second); !r) return r;
    }
    return {};
  }

  // Points later inserts at another store; the entries stay as they were saved.
  void rebind(TransactionalMemory& mem) { mem_ = &mem; }
  std::map<AllocatorStateKey, std::vector<std::uint8_t>> entries_;

 private:
  TransactionalMemory* mem_;
  // Outlives a clearing of entries_, so a repeated reservation still finds the pages of the
  // previous try and offers them back.
  std::map<AllocatorStateKey, PageNumber> pages_;
};

// The backend shares the disk with the caller, who can then take a crash image while the store is
// open.
std::unique_ptr<TransactionalMemory> open_store(const std::shared_ptr<FaultDisk>& disk, bool format3) {
  auto mem = TransactionalMemory::create(std::make_unique<FaultInjectionBackend>(disk), true, PAGE, SMALL_REGION,
                                         1 << 22, 1 << 22, format3);
  EXPECT_TRUE(mem.has_value());
  return std::move(*mem);
}

//! Saves the state with commit `id`, as a quick-repair commit does; answers
//! the allocator hash at the moment of the save.
u128 save_and_commit(TransactionalMemory& mem, StandinTable& table, TransactionId id) {
  // Reserving can itself grow the file and make its region count stale. The save then answers
  // false, and the entries are dropped and reserved anew for the new layout.
  while (true) {
    const auto count = mem.reserve_allocator_state(table, id);
    EXPECT_TRUE(count.has_value());
    auto saved = mem.try_save_allocator_state(table, *count);
    EXPECT_TRUE(saved.has_value());
    if (*saved) break;
    table.entries_.clear();
  }
  // Must be read before the commit, which can change the allocators again.
  const u128 hash = mem.allocator_hash();
  EXPECT_TRUE(mem.commit(std::nullopt, std::nullopt, std::nullopt, id, false, true));
  return hash;
}

// XOR makes the result independent of the order of regions. The tracker and transaction id entries
// are left out.
u128 hash_of_saved_regions(const StandinTable& table) {
  u128 h = 0;
  for (const auto& [key, value] : table.entries_) {
    if (key.kind == AllocatorStateKey::Kind::Region) h ^= hash128_with_seed(value, 0);
  }
  return h;
}

TEST(AllocatorState, SavedStateReloadsAfterACrash) {
  for (const bool format3 : {false, true}) {
    SCOPED_TRACE(format3 ? "format 3" : "format 2");
    auto disk = std::make_shared<FaultDisk>();
    auto mem = open_store(disk, format3);
    if (format3) {
      ASSERT_TRUE(mem->begin_repair());
      ASSERT_TRUE(mem->end_repair());
    }
    ASSERT_TRUE(mem->begin_writable());
    auto ignore = PageTrackerPolicy::ignore();
    // Sizes cycle through 1, 2 and 4 pages: four, three and three allocations, 22 pages in all.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(mem->allocate(PAGE << (i % 3), ignore));
    StandinTable table(*mem);
    const u128 hash_at_save = save_and_commit(*mem, table, 7);

    // Three regions and the tracker and the id, saved byte for byte.
    EXPECT_EQ(table.entries_.size(), 5u);
    EXPECT_EQ(get_u64(table.entries_.at(AllocatorStateKey::transaction_id()).data()), 7u);
    const u128 saved_hash = hash_of_saved_regions(table);
    if (format3) {
      EXPECT_EQ(saved_hash, hash_at_save);
    } else {
      // The tracker page is free in the saved state and taken again after.
      auto region0 = BuddyAllocator::from_bytes(table.entries_.at(AllocatorStateKey::for_region(0)));
      const PageNumber tracker = mem->header_snapshot().region_tracker();
      EXPECT_FALSE(region0->is_allocated(tracker.page_index, tracker.page_order));
    }
    // Taken before the crash, to compare with what the reopened store loads.
    const auto allocated = *mem->count_allocated_pages();
    const auto layout = mem->header_snapshot().layout();
    EXPECT_TRUE(*mem->is_valid_allocator_state(table));

    // Commit 8 leaves the table's bytes alone, but the saved id 7 is no longer the latest commit,
    // so the state turns stale.
    ASSERT_TRUE(mem->non_durable_commit(std::nullopt, std::nullopt, std::nullopt, 8));
    EXPECT_FALSE(*mem->is_valid_allocator_state(table));

    // Commit 8 was not durable and is lost with the unsynced writes. The image falls back to
    // commit 7, which makes the table valid again.
    auto crashed = std::make_shared<FaultDisk>(disk->crash_image(CrashPolicy::DropUnsynced, 0));
    auto reopened = open_store(crashed, format3);
    ASSERT_TRUE(*reopened->needs_repair());
    EXPECT_TRUE(reopened->used_two_phase_commit());
    table.rebind(*reopened);
    ASSERT_TRUE(*reopened->is_valid_allocator_state(table));
    ASSERT_TRUE(reopened->load_allocator_state(table));
    // Loading the saved state is enough to clear the need for repair seen above.
    EXPECT_FALSE(*reopened->needs_repair());
    EXPECT_FALSE(reopened->storage_failure());
    EXPECT_EQ(*reopened->count_allocated_pages(), allocated);
    // The saving commit cut the file; the crash may have lost the cut, and
    // the loaded allocators follow whatever layout the file now has.
    EXPECT_LE(layout.len(), reopened->header_snapshot().layout().len());
    EXPECT_EQ(reopened->get_raw_allocator_states().size(), reopened->header_snapshot().layout().num_regions());
    ASSERT_TRUE(reopened->begin_writable());
  }
}

TEST(AllocatorState, GrowthDuringTheReservationAsksForANewOne) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_store(disk, true);
  ASSERT_TRUE(mem->begin_repair());
  ASSERT_TRUE(mem->end_repair());
  auto ignore = PageTrackerPolicy::ignore();
  // Fill the file until it is three full regions with two pages to spare:
  // the reservation then needs a fourth region.
  while (*mem->count_free_pages() > 0) ASSERT_TRUE(mem->allocate(PAGE, ignore));
  // With no free page left, this allocation forces the file to grow.
  ASSERT_TRUE(mem->allocate(PAGE, ignore));
  ASSERT_EQ(mem->header_snapshot().full_regions(), 3u);
  ASSERT_EQ(mem->header_snapshot().trailing_region_pages(), 0u);
  while (*mem->count_free_pages() > 2) ASSERT_TRUE(mem->allocate(PAGE, ignore));
  StandinTable table(*mem);
  // Three regions, the tracker and the id need five entries, more than the two free pages can
  // hold.
  const auto count = mem->reserve_allocator_state(table, 1);
  ASSERT_TRUE(count.has_value());
  // The count is the one from before the growth, which is how the save notices that a region was
  // added.
  EXPECT_EQ(*count, 3u);
  const auto before = table.entries_;
  EXPECT_FALSE(*mem->try_save_allocator_state(table, *count));
  EXPECT_EQ(table.entries_, before);  // nothing written
}

TEST(AllocatorState, TablesThatDescribeNoCommitAreInvalid) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_store(disk, true);
  StandinTable table(*mem);
  EXPECT_FALSE(*mem->is_valid_allocator_state(table));
  // Three bytes are too short for a 64-bit id; the answer is still a plain false, not an error.
  table.entries_[AllocatorStateKey::transaction_id()] = {0, 0, 0};
  EXPECT_FALSE(*mem->is_valid_allocator_state(table));
}

TEST(AllocatorState, DamagedSavedStateIsCorrupted) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_store(disk, true);
  ASSERT_TRUE(mem->begin_repair());
  ASSERT_TRUE(mem->end_repair());
  ASSERT_TRUE(mem->begin_writable());
  StandinTable table(*mem);
  save_and_commit(*mem, table, 3);
  // The entry keeps its length and only its first byte changes, so the load has to notice from the
  // content.
  table.entries_.at(AllocatorStateKey::for_region(1))[0] = 40;
  auto r = mem->load_allocator_state(table);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  // A region with no entry at all is also corruption, and the message names it.
  table.entries_.erase(AllocatorStateKey::for_region(1));
  EXPECT_EQ(mem->load_allocator_state(table).error().to_string(), "DB corrupted: allocator state lacks region 1");
}

}  // namespace
}  // namespace oskel::tree_store::page_store
