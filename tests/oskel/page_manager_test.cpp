/*
 * Runs the transactional page store against a simulated disk and checks what reaches the file and
 * what a reopened store makes of it. Tests share a FaultDisk with the store, so they can count its
 * writes and syncs, damage its bytes, make a sync fail, and open the same bytes again after the
 * store is gone. Many of them follow one path: open, begin_writable(), allocate, commit, then
 * compare the store's view with the header on disk. Page counts are exact throughout, so a change
 * to the layout, the growth rule or the shrink rule shows up as a different number.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "fault_injection_backend.hpp"
#include "oskel/read_transaction.hpp"
#include "oskel/transaction_tracker.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"

namespace oskel::tree_store::page_store {
namespace {

using oskel::testing::CrashPolicy;
using oskel::testing::FaultDisk;
using oskel::testing::FaultInjectionBackend;
using oskel::testing::FaultKind;

constexpr std::size_t PAGE = 4096;
// With 128 data pages to a region, the 257 pages of a new file split into 128 + 128 + 1, which
// gives tests full regions and a trailing one without a large file.
constexpr std::uint64_t SMALL_REGION = 128 * PAGE;

using Store = std::unique_ptr<TransactionalMemory>;

// The backend wraps a shared disk, so the bytes outlive the store and a second call with the same
// disk reopens the same file.
tl::expected<Store, DatabaseError> open_store(const std::shared_ptr<FaultDisk>& disk, bool format3 = false,
                                              std::optional<std::uint64_t> region = std::nullopt,
                                              bool allow_init = true) {
  return TransactionalMemory::create(std::make_unique<FaultInjectionBackend>(disk), allow_init, PAGE, region,
                                     1 << 22, 1 << 22, format3);
}

Store open_ok(const std::shared_ptr<FaultDisk>& disk, bool format3 = false,
              std::optional<std::uint64_t> region = std::nullopt) {
  auto mem = open_store(disk, format3, region);
  EXPECT_TRUE(mem.has_value()) << mem.error().to_string();
  return std::move(*mem);
}

// Allocates runs of 32 pages until one ends on page 3 of the second region,
// the file's trailing one: the pages it takes, in order.
std::vector<PageNumber> fill_into_second_region(TransactionalMemory& mem) {
  auto ignore = PageTrackerPolicy::ignore();
  std::vector<PageNumber> pages;
  while (true) {
    // PAGE << 5 is an order-5 page of 32 base pages, and the index counts in units of that size.
    // Index 3 therefore covers base pages 96 to 127, the last run of a 128-page region.
    auto p = mem.allocate(PAGE << 5, ignore)->get_page_number();
    pages.push_back(p);
    if (p.region == 1 && p.page_index == 3) return pages;
  }
}

// Takes the header from raw bytes, not from the store, so that a test sees what a later open would
// read. The damage report that comes with it is dropped.
DatabaseHeader disk_header(const std::vector<std::uint8_t>& bytes) {
  return DatabaseHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(bytes.data(), DB_HEADER_SIZE))
      ->first;
}

TEST(TransactionalMemory, CreatesANewFile) {
  for (const bool format3 : {false, true}) {
    auto disk = std::make_shared<FaultDisk>();
    auto mem = open_ok(disk, format3);
    // That is 388 pages of 4096 bytes: one for the database header, 130 for the region header and
    // 257 for data.
    EXPECT_EQ(disk->durable.size(), 1589248u);
    EXPECT_TRUE(std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), disk->durable.begin()));
    const auto [h, info] = *DatabaseHeader::from_bytes(
        std::span<const std::uint8_t, DB_HEADER_SIZE>(disk->durable.data(), DB_HEADER_SIZE));
    EXPECT_FALSE(info.invalid_magic_number || info.primary_corrupted || info.secondary_corrupted);
    EXPECT_TRUE(h.two_phase_commit);
    EXPECT_FALSE(h.recovery_required);
    // Both slots must start out alike and without roots, since either one could be the primary
    // after later commits.
    for (const auto* slot : {&h.primary_slot(), &h.secondary_slot()}) {
      EXPECT_EQ(slot->version, format3 ? 3 : 2);
      EXPECT_EQ(slot->transaction_id, 0u);
      EXPECT_FALSE(slot->data_root || slot->system_root || slot->freed_root);
    }
    EXPECT_EQ(h.trailing_region_pages(), 257u);
    EXPECT_EQ(h.region_header_pages(), 130u);
    if (!format3) {
      // The tracker takes the last of the 257 data pages, whose indexes run from 0 to 256.
      EXPECT_EQ(h.region_tracker(), PageNumber(0, 256, 0));
    }
    EXPECT_FALSE(mem->storage_failure());
    EXPECT_FALSE(*mem->needs_repair());
    // Format 2 reads its allocators, with the region tracker page, from the
    // file; format 3 starts from empty ones that a repair or the saved
    // allocator state fills.
    EXPECT_EQ(*mem->count_allocated_pages(), format3 ? 0u : 1u);
  }
}

TEST(TransactionalMemory, RefusesFilesThatAreNotDatabases) {
  // Each of these must be refused with an error and left untouched.
  std::mt19937 rng(3);
  // The generator has a fixed seed, so the random file is the same on each run.
  std::vector<std::uint8_t> random(100000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  // Five bytes are too few for a header; the other two are long enough but do not hold a valid
  // one.
  const std::vector<std::vector<std::uint8_t>> files = {std::vector<std::uint8_t>(5, 1),
                                                        std::vector<std::uint8_t>(4096, 0), random};
  for (const auto& file : files) {
    auto disk = std::make_shared<FaultDisk>(file);
    auto mem = open_store(disk);
    ASSERT_FALSE(mem.has_value());
    EXPECT_EQ(mem.error().to_string(), "I/O error: invalid data");
    // Opening must not format a file it cannot recognise, even though allow_init is true here.
    EXPECT_EQ(disk->current, file);
  }
  auto empty = std::make_shared<FaultDisk>();
  // An empty file would normally be initialised; with allow_init false it is refused and stays
  // empty.
  auto refused = open_store(empty, false, std::nullopt, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "I/O error: invalid data");
  EXPECT_TRUE(empty->current.empty());
}

TEST(TransactionalMemory, DamagedHeadersGiveErrorsOrRepairs) {
  auto source = std::make_shared<FaultDisk>();
  { auto mem = open_ok(source, false, SMALL_REGION); }
  // Taken after the store has closed, so the image needs no repair and each case's outcome comes
  // from its own damage.
  const auto clean = source->durable;
  // The commit slots start at bytes 64 and 192, each with its checksum at offset 104. Clearing bit
  // 4 of byte 9 turns off the two-phase flag, which decides what a bad primary means: under
  // two-phase commit it is an error, without it the store falls back to the other slot and asks
  // for repair. The intact file is 261 pages, 1,069,056 bytes: the header page, three one-page
  // region headers and 257 data pages. Cutting three pages leaves 1,056,768.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    // An empty string means that a corruption error is required but its text is left open.
    const char* error;  // nullptr: opens, needing repair
  } cases[] = {
      {"page size", [](auto& f) { put_u32(f.data() + 12, 8192); }, "DB corrupted: file page size 8192 differs from 4096"},
      {"no data pages", [](auto& f) { put_u32(f.data() + 20, 0); }, "DB corrupted: super-header geometry: bad region size"},
      {"tiny region header", [](auto& f) { put_u32(f.data() + 16, 0); },
       "DB corrupted: super-header geometry: region header too small"},
      {"slot version", [](auto& f) { f[64] = 9; }, "DB corrupted: Expected file format version <= 3, found 9"},
      {"old version", [](auto& f) { f[64] = 1; },
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {"primary checksum under two-phase", [](auto& f) { f[64 + 104] ^= 1; },
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {"both slots", [](auto& f) { f[64 + 104] ^= 1; f[192 + 104] ^= 1; f[9] &= ~4; },
       "DB corrupted: Both commit slots are corrupted"},
      {"primary checksum", [](auto& f) { f[64 + 104] ^= 1; f[9] &= ~4; }, nullptr},
      {"truncated", [](auto& f) { f.resize(f.size() - 3 * PAGE); }, "DB corrupted: file of 1056768 bytes is shorter than its layout of 1069056"},
      {"longer than its layout", [](auto& f) { f.resize(f.size() + 5 * PAGE); }, nullptr},
      // A torn write at the end: the part page is cut off and the file repaired.
      {"partial page after the layout", [](auto& f) { f.resize(f.size() + 100); }, nullptr},
      {"region header", [](auto& f) { f[PAGE] = 7; }, "DB corrupted: region header 0 is malformed"},
      {"region allocator", [](auto& f) { std::fill(f.begin() + PAGE + 8, f.begin() + PAGE + 40, 0xFF); }, ""},
      {"tracker page", [](auto& f) { put_u32(f.data() + 32, 0xFFFFF); }, ""},
      {"free tracker page", [](auto& f) { put_u64(f.data() + 32, PageNumber(0, 5, 0).to_u64()); },
       "DB corrupted: region tracker page r0.5/0 is free in its region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so no damage carries over to the next.
    auto file = clean;
    c.damage(file);
    auto disk = std::make_shared<FaultDisk>(file);
    auto mem = open_store(disk, false, SMALL_REGION);
    if (c.error == nullptr) {
      ASSERT_TRUE(mem.has_value()) << mem.error().to_string();
      EXPECT_TRUE(*(*mem)->needs_repair());
      // Until the repair is done the store also reports a storage failure, although it opened.
      EXPECT_TRUE((*mem)->storage_failure());
    } else {
      ASSERT_FALSE(mem.has_value());
      if (*c.error != '\0') {
        EXPECT_EQ(mem.error().to_string(), c.error);
      } else {
        EXPECT_EQ(mem.error().kind(), DatabaseError::Kind::Storage);
        EXPECT_EQ(mem.error().storage().kind(), StorageError::Kind::Corrupted);
      }
    }
  }
}

TEST(TransactionalMemory, AllocationOrders) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_ok(disk);
  auto ignore = PageTrackerPolicy::ignore();
  // Lengths are rounded up to a power of two in pages: 4097 bytes need two pages, order 1, and
  // three pages take a block of four, order 2. A length of 0 still gets one page.
  const std::pair<std::size_t, std::uint8_t> cases[] = {{1, 0}, {PAGE, 0}, {PAGE + 1, 1}, {3 * PAGE, 2}, {0, 0}};
  for (const auto& [len, order] : cases) {
    auto page = mem->allocate(len, ignore);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->get_page_number().page_order, order) << len;
    EXPECT_EQ(page->memory().size(), PAGE << order);
    EXPECT_TRUE(mem->uncommitted(page->get_page_number()));
  }
}

// Uses up the free pages one at a time, then makes a single request of the given order. Nothing is
// left to serve it, so it forces the file to grow, and the returned count shows by how much. A
// result of 0 means that the last region has become a full one.
std::uint32_t trailing_pages_after_filling(TransactionalMemory& mem, std::uint8_t order) {
  auto ignore = PageTrackerPolicy::ignore();
  while (*mem.count_free_pages() > 0) EXPECT_TRUE(mem.allocate(PAGE, ignore).has_value());
  EXPECT_TRUE(mem.allocate(PAGE << order, ignore).has_value());
  return mem.header_snapshot().trailing_region_pages();
}

TEST(TransactionalMemory, GrowthOfASmallFile) {
  // 257 data pages: an order-0 request asks for 2,105,344 usable bytes (514
  // pages); a 2 MiB one for 5,246,976 (1,281 pages).
  auto a = std::make_shared<FaultDisk>();
  auto mem = open_ok(a);
  EXPECT_EQ(trailing_pages_after_filling(*mem, 0), 514u);
  // The region header keeps its 130 pages as the data grows from 257 pages to 514, so the file is
  // 645 pages long.
  EXPECT_EQ(a->current.size(), 4096 + (130 + 514) * PAGE);

  auto b = std::make_shared<FaultDisk>();
  auto big = open_ok(b);
  auto ignore = PageTrackerPolicy::ignore();
  // No filling is needed here: an order-9 request wants 512 pages in one run, more than the whole
  // file has. The new total of 1,281 is 257 + 2 × 512.
  ASSERT_TRUE(big->allocate(PAGE << 9, ignore).has_value());
  EXPECT_EQ(big->header_snapshot().trailing_region_pages(), 1281u);
}

TEST(TransactionalMemory, GrowthWithFullRegions) {
  // Two full regions of 128 pages and a trailing region of one page.
  auto a = std::make_shared<FaultDisk>();
  auto mem = open_ok(a, false, SMALL_REGION);
  EXPECT_EQ(mem->header_snapshot().full_regions(), 2u);
  EXPECT_EQ(mem->header_snapshot().trailing_region_pages(), 1u);
  // The single page needed comes from extending the trailing region from 1 page to 128, which
  // turns it into the third full region.
  trailing_pages_after_filling(*mem, 0);  // fills the trailing region up
  EXPECT_EQ(mem->header_snapshot().full_regions(), 3u);
  EXPECT_EQ(mem->header_snapshot().trailing_region_pages(), 0u);

  auto b = std::make_shared<FaultDisk>();
  auto big = open_ok(b, false, SMALL_REGION);
  // An order-7 page is 128 pages, a whole region. The trailing region already has a page in use,
  // so even at full size it cannot hold the request, and a fourth region is needed.
  trailing_pages_after_filling(*big, 7);  // fills it up and adds a full region
  EXPECT_EQ(big->header_snapshot().full_regions(), 4u);
}

// Follows a page through its states: it is uncommitted from allocation until a commit, and only in
// that time can free_if_uncommitted() or a rollback take it back.
TEST(TransactionalMemory, FreeingAndRollback) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_ok(disk);
  ASSERT_TRUE(mem->begin_writable());
  auto ignore = PageTrackerPolicy::ignore();
  PageNumber committed;
  {
    auto page = mem->allocate(PAGE, ignore);
    committed = page->get_page_number();
    std::fill(page->memory_mut().begin(), page->memory_mut().end(), 0x11);
  }
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  EXPECT_FALSE(mem->uncommitted(committed));
  // A committed page is refused, and the count below shows that it stays allocated: this page plus
  // the region tracker page.
  EXPECT_FALSE(mem->free_if_uncommitted(committed, ignore));
  EXPECT_EQ(*mem->count_allocated_pages(), 2u);

  PageNumber fresh;
  {
    auto page = mem->allocate(PAGE, ignore);
    fresh = page->get_page_number();
    std::fill(page->memory_mut().begin(), page->memory_mut().end(), 0x22);
  }
  // The page is freed after it was filled with 0x22 but before the commit, so its buffered bytes
  // must be discarded and not written out.
  EXPECT_TRUE(mem->free_if_uncommitted(fresh, ignore));
  // The page's file offset depends on the length of a full region and on the 130-page region
  // header that comes before the data.
  const auto [start, end] = fresh.address_range(PAGE, mem->header_snapshot().layout().full_region_layout().len(),
                                                130 * PAGE);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 2, false, false));
  EXPECT_EQ(disk->durable[start], 0);  // the freed page's bytes never reached the file

  std::vector<PageNumber> rolled_back;
  for (int i = 0; i < 5; ++i) rolled_back.push_back(mem->allocate(PAGE << (i % 3), ignore)->get_page_number());
  // The five requests have orders 0, 1, 2, 0 and 1, which adds 10 pages to the 2 already in use.
  EXPECT_EQ(*mem->count_allocated_pages(), 2u + 1 + 2 + 4 + 1 + 2);
  ASSERT_TRUE(mem->rollback_uncommitted_writes());
  for (const auto p : rolled_back) EXPECT_FALSE(mem->uncommitted(p));
  EXPECT_EQ(*mem->count_allocated_pages(), 2u);
  // The rollback gives the space back to the allocator, so the next one-page request gets the same
  // page as the first one did.
  EXPECT_EQ(mem->allocate(PAGE, ignore)->get_page_number(), rolled_back[0]);
}

// A two-phase commit syncs twice and a one-phase commit once. In both cases the new state must
// become the primary slot while the other slot keeps the previous transaction, id 0.
TEST(TransactionalMemory, DurableCommitsWriteTheHeaderOnceOrTwice) {
  for (const bool two_phase : {false, true}) {
    auto disk = std::make_shared<FaultDisk>();
    auto mem = open_ok(disk);
    ASSERT_TRUE(mem->begin_writable());
    auto ignore = PageTrackerPolicy::ignore();
    const PageNumber page = mem->allocate(PAGE, ignore)->get_page_number();
    // The root need not lead to a real tree: the commit stores these values and the test reads
    // them back as they are.
    const BtreeHeader root{page, 77, 1};
    // Read after begin_writable(), so that only the commit's own syncs are counted.
    const std::int64_t syncs = disk->syncs;
    ASSERT_TRUE(mem->commit(root, std::nullopt, std::nullopt, 5, false, two_phase));
    EXPECT_EQ(disk->syncs - syncs, two_phase ? 2 : 1);
    const auto h = disk_header(disk->durable);
    EXPECT_EQ(h.primary_slot().data_root, root);
    EXPECT_EQ(h.primary_slot().transaction_id, 5u);
    EXPECT_EQ(h.two_phase_commit, two_phase);
    EXPECT_EQ(h.secondary_slot().transaction_id, 0u);
    EXPECT_EQ(mem->get_data_root(), root);
    EXPECT_EQ(*mem->get_last_committed_transaction_id(), 5u);
    EXPECT_FALSE(mem->uncommitted(page));
    EXPECT_EQ(mem->used_two_phase_commit(), two_phase);
  }
}

// A non-durable commit changes what the open store returns, but the header on disk goes on naming
// the last durable root. After a crash, that root is the one that comes back.
TEST(TransactionalMemory, NonDurableCommitIsLostInACrash) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_ok(disk);
  ASSERT_TRUE(mem->begin_writable());
  auto ignore = PageTrackerPolicy::ignore();
  const BtreeHeader durable{mem->allocate(PAGE, ignore)->get_page_number(), 1, 1};
  ASSERT_TRUE(mem->commit(durable, std::nullopt, std::nullopt, 1, false, true));
  const BtreeHeader quick{mem->allocate(PAGE, ignore)->get_page_number(), 2, 2};
  ASSERT_TRUE(mem->non_durable_commit(quick, std::nullopt, std::nullopt, 2));
  EXPECT_EQ(mem->get_data_root(), quick);
  EXPECT_EQ(*mem->get_last_committed_transaction_id(), 2u);
  EXPECT_EQ(disk_header(disk->durable).primary_slot().data_root, durable);

  // The image is taken while the store is still open, so the mark that begin_writable() left in
  // the header is still set and the reopened store asks for repair.
  auto after_crash = std::make_shared<FaultDisk>(disk->crash_image(CrashPolicy::KeepAll, 0));
  auto reopened = open_ok(after_crash);
  EXPECT_TRUE(*reopened->needs_repair());
  EXPECT_EQ(reopened->get_data_root(), durable);
}

TEST(TransactionalMemory, CommitShrinksTheLastRegion) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_ok(disk, false, SMALL_REGION);
  ASSERT_TRUE(mem->begin_writable());
  auto ignore = PageTrackerPolicy::ignore();
  // The one-page trailing region is wholly free in a file of three regions:
  // it goes.
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  EXPECT_EQ(mem->header_snapshot().layout().num_regions(), 2u);
  // The file itself has to be cut to the new layout; a smaller layout in the header is not enough.
  EXPECT_EQ(disk->current.size(), mem->header_snapshot().layout().len());

  // Region 1 with more than half of its pages in use at its end: kept.
  const std::vector<PageNumber> pages = fill_into_second_region(*mem);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 2, false, false));
  EXPECT_EQ(mem->header_snapshot().layout().num_regions(), 2u);
  // Region 1 has its full 128 pages, so it counts as a full region and no trailing one exists.
  EXPECT_FALSE(mem->header_snapshot().layout().trailing_region_layout());

  // Emptied again: the whole region goes; then the one region left loses
  // half of its trailing free pages per commit.
  for (const auto p : pages) mem->free(p, ignore);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 3, false, false));
  EXPECT_EQ(mem->header_snapshot().layout().num_regions(), 1u);
  // A commit takes one shrinking step, so the previous one removed region 1 and left region 0 at
  // full size. It needs this second commit to get smaller.
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 4, false, false));
  const auto layout = mem->header_snapshot().layout();
  ASSERT_TRUE(layout.trailing_region_layout());
  // One page is still in use and 127 free ones follow it. Integer division gives 63 to remove,
  // which leaves 65.
  EXPECT_EQ(layout.trailing_region_layout()->num_pages(), 128u - 127u / 2);
  EXPECT_EQ(disk->current.size(), layout.len());
}

// A read transaction may read pages straight from the file mapping, so no
// commit shrinks the file while one lives: the wholly free region stays
// through every commit made meanwhile, the held page keeps its bytes, and
// the first commit after the reader ends takes the region away.
TEST(TransactionalMemory, NoCommitShrinksTheFileWhileAReadTransactionLives) {
  auto disk = std::make_shared<FaultDisk>();
  // Shared ownership is needed because the read transaction created below holds the store too.
  std::shared_ptr<TransactionalMemory> mem = open_ok(disk, false, SMALL_REGION);
  ASSERT_TRUE(mem->begin_writable());
  auto ignore = PageTrackerPolicy::ignore();
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  const std::vector<PageNumber> pages = fill_into_second_region(*mem);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 2, false, false));
  const std::uint64_t full_len = disk->current.size();
  ASSERT_EQ(mem->header_snapshot().layout().num_regions(), 2u);
  for (const auto p : pages) mem->free(p, ignore);

  // The tracker starts from 2, the id of the last commit, and the snapshot below is registered
  // under that id.
  auto tracker = std::make_shared<TransactionTracker>(2);
  {
    auto start = tracker->begin_read_snapshot(*mem);
    EXPECT_EQ(start.id, 2u);
    EXPECT_EQ(tracker->read_registrations(2), 1u);
    // The guard carries the registration with the tracker and the lease is moved in with it, so
    // both end with `reader` at the close of the block.
    auto reader = ReadTransaction::create(mem, TransactionGuard::new_read(tracker, start.id), start.data_root,
                                          std::move(start.lease));
    ASSERT_TRUE(reader.has_value());
    // Region 1 is already wholly free, so each of these three commits would remove it if there
    // were no reader.
    for (TransactionId id = 3; id < 6; ++id) {
      ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, id, false, false));
      EXPECT_EQ(mem->header_snapshot().layout().num_regions(), 2u) << id;
      EXPECT_EQ(disk->current.size(), full_len) << id;
    }
  }
  // The registration has to be gone before the next commit, or the region would stay once more.
  EXPECT_EQ(tracker->read_registrations(2), 0u);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 6, false, false));
  EXPECT_EQ(mem->header_snapshot().layout().num_regions(), 1u);
  EXPECT_LT(disk->current.size(), full_len);
}

// After a failed sync the store refuses further work and leaves the file marked for repair.
// Closing must not clear that mark, since nobody knows how much of the commit arrived.
TEST(TransactionalMemory, FailedCommitLeavesTheFileForRepair) {
  auto disk = std::make_shared<FaultDisk>();
  std::int64_t writes = 0;
  {
    auto mem = open_ok(disk);
    ASSERT_TRUE(mem->begin_writable());
    auto ignore = PageTrackerPolicy::ignore();
    (void)mem->allocate(PAGE, ignore);
    disk->kind = FaultKind::FailSync;
    // The fault position is the present sync count, so the next sync, the one inside the commit,
    // is the one that fails.
    disk->at = disk->syncs;
    auto r = mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(mem->storage_failure());
    EXPECT_EQ(mem->check_io_errors().error().kind(), StorageError::Kind::PreviousIo);
    // The fault is lifted while the store is still open, so that the unchanged write count after
    // closing is the store's own restraint and not the effect of a failing disk.
    disk->kind = FaultKind::None;
    writes = disk->writes;
  }
  EXPECT_EQ(disk->writes, writes);  // closing wrote nothing
  auto reopened = open_ok(disk);
  EXPECT_TRUE(*reopened->needs_repair());
}

// begin_writable() sets the recovery mark on disk and a normal close clears it. The close must
// also save the allocator state, because a format 2 file reads it back on opening instead of
// rebuilding it.
TEST(TransactionalMemory, CleanCloseOfAFormat2File) {
  auto disk = std::make_shared<FaultDisk>();
  std::uint64_t allocated;
  u128 hash;
  {
    auto mem = open_ok(disk);
    ASSERT_TRUE(mem->begin_writable());
    EXPECT_TRUE(disk_header(disk->durable).recovery_required);
    auto ignore = PageTrackerPolicy::ignore();
    // Orders 0 to 3 come up five times each, 75 pages in all, so the saved state holds blocks of
    // several sizes.
    for (int i = 0; i < 20; ++i) (void)mem->allocate(PAGE << (i % 4), ignore);
    ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, true));
    allocated = *mem->count_allocated_pages();
    hash = mem->allocator_hash();
  }
  EXPECT_FALSE(disk_header(disk->durable).recovery_required);
  auto mem = open_ok(disk);
  EXPECT_FALSE(*mem->needs_repair());
  EXPECT_EQ(*mem->count_allocated_pages(), allocated);
  // Equal counts could hide pages in different places; the hash compares the allocator states
  // themselves.
  EXPECT_EQ(mem->allocator_hash(), hash);
}

TEST(TransactionalMemory, RepairOfAFormat3FileWritesNoAllocatorPages) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_ok(disk, true);
  ASSERT_TRUE(mem->begin_repair());
  // Order 1 at index 4 covers base pages 8 and 9. Page 9 on its own is then a duplicate, region 9
  // does not exist, and page 300 lies past the region's 257 pages.
  ASSERT_TRUE(mem->mark_page_allocated(PageNumber(0, 4, 1)));
  // A damaged tree can name a page outside the file or a page twice.
  EXPECT_EQ(mem->mark_page_allocated(PageNumber(0, 9, 0)).error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(mem->mark_page_allocated(PageNumber(9, 0, 0)).error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(mem->mark_page_allocated(PageNumber(0, 300, 0)).error().kind(), StorageError::Kind::Corrupted);
  const auto before = disk->writes;
  ASSERT_TRUE(mem->end_repair());
  EXPECT_EQ(disk->writes - before, 1);  // the header alone
  // Only the order-1 block counts; the three refused pages must not have changed the allocator.
  EXPECT_EQ(*mem->count_allocated_pages(), 2u);
  EXPECT_FALSE(mem->storage_failure());
}

TEST(TransactionalMemory, AllocatorHashIsTheXorOfRegionHashes) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_ok(disk, true);
  const auto states = mem->get_raw_allocator_states();
  // With one region the XOR has a single term, so the store's hash must equal the hash of that
  // region's allocator, built here by hand as an empty one of 257 pages.
  ASSERT_EQ(states.size(), 1u);
  const BuddyAllocator region0(257, 1u << 20);
  EXPECT_EQ(mem->allocator_hash(), hash128_with_seed(region0.to_vec(), 0));
  EXPECT_EQ(TransactionalMemory::xxh3_checksum({}), hash128_with_seed({}, 0));
}

TEST(TransactionalMemory, PagesAllocatedSinceARawState) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_ok(disk, false, SMALL_REGION);
  auto ignore = PageTrackerPolicy::ignore();
  std::vector<BuddyAllocator> earlier;
  // The states are copied out before anything is allocated, so they stand for the earlier point in
  // time.
  for (const auto& s : mem->get_raw_allocator_states()) earlier.push_back(*BuddyAllocator::from_savepoint_state(s));
  // Drops region 2, the one-page trailing region. Whatever is allocated there now must be reported
  // as new, since there is no earlier state to compare it with.
  earlier.pop_back();  // a region the earlier state did not have
  std::vector<PageNumber> fresh;
  for (int i = 0; i < 3; ++i) fresh.push_back(mem->allocate(PAGE, ignore)->get_page_number());
  ASSERT_TRUE(mem->mark_page_allocated(PageNumber(2, 0, 0)));
  fresh.push_back(PageNumber(2, 0, 0));
  auto since = mem->pages_allocated_since_raw_state(earlier);
  // Both lists are sorted because the test depends on which pages are reported, not on their
  // order.
  std::sort(since.begin(), since.end());
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(since, fresh);  // the tracker page is never listed
}

// Readers fetch committed pages without any lock of the test's own while the main thread
// allocates, commits and frees. The 16 pages are not freed during the test, so their bytes must
// stay the same throughout.
TEST(TransactionalMemory, ReadersReadCommittedPagesWhileTheWriterWorks) {
  auto disk = std::make_shared<FaultDisk>();
  auto mem = open_ok(disk, false, SMALL_REGION);
  ASSERT_TRUE(mem->begin_writable());
  auto ignore = PageTrackerPolicy::ignore();
  std::vector<PageNumber> committed;
  for (int i = 0; i < 16; ++i) {
    auto page = mem->allocate(PAGE, ignore);
    // Page i is filled with the byte i, which lets a reader notice both a torn page and a page
    // mixed up with another.
    std::fill(page->memory_mut().begin(), page->memory_mut().end(), static_cast<std::uint8_t>(i));
    committed.push_back(page->get_page_number());
  }
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Each thread starts at its own index, 0 to 3, and wraps around after 15, so the readers are
      // spread over different pages.
      for (std::size_t i = static_cast<std::size_t>(t); !stop.load(); i = (i + 1) % committed.size()) {
        auto page = mem->get_page_extended(committed[i], PageHint::Clean);
        // Failures are counted in an atomic and checked once after the joins, so a reader keeps
        // running after a bad read.
        if (!page || page->memory()[PAGE - 1] != static_cast<std::uint8_t>(i)) ++bad;
      }
    });
  }
  // The 38 rounds alternate between two-phase commits for even ids and one-phase for odd ones.
  for (TransactionId id = 2; id < 40; ++id) {
    std::vector<PageNumber> fresh;
    for (int i = 0; i < 8; ++i) fresh.push_back(mem->allocate(PAGE << (i % 3), ignore)->get_page_number());
    ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, id, false, id % 2 == 0));
    // Freed only after their commit, so these 17 pages are committed ones when they go back, and
    // later rounds can use their space again.
    for (const auto p : fresh) mem->free(p, ignore);
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace oskel::tree_store::page_store
