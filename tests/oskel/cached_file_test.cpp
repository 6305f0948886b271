#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fault_injection_backend.hpp"
#include "oskel/tree_store/page_store/cached_file.hpp"
#include "oskel/tree_store/page_store/file_backend.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/lru_cache.hpp"

namespace oskel::tree_store::page_store {
namespace {

using oskel::testing::FaultDisk;
using oskel::testing::FaultInjectionBackend;
using oskel::testing::FaultKind;

constexpr std::size_t PAGE = 512;

TEST(LRUCache, SecondChanceEviction) {
  LRUCache<int> cache;
  cache.insert(1, 10);
  cache.insert(2, 20);
  cache.insert(3, 30);
  (void)cache.get(1);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 2u);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 3u);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 1u);
  EXPECT_FALSE(cache.pop_lowest_priority());

  cache.insert(1, 10);
  cache.insert(2, 20);
  EXPECT_EQ(cache.insert(1, 11), 10);  // keeps its place in the queue
  EXPECT_EQ(cache.pop_lowest_priority(), (std::pair<std::uint64_t, int>{1, 11}));
}

TEST(LRUCache, RemovalKeepsTheQueueBounded) {
  LRUCache<int> cache;
  for (int i = 0; i < 100; ++i) cache.insert(i, i);
  for (int i = 0; i < 99; ++i) cache.remove(i);
  EXPECT_LE(cache.queue_len(), 2 * cache.size() + 2);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 99u);
}

struct Fixture {
  explicit Fixture(std::size_t read_budget = 1 << 20, std::size_t write_budget = 1 << 20) {
    std::vector<std::uint8_t> image(64 * PAGE);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i / PAGE + 1);
    disk = std::make_shared<FaultDisk>(image);
    file = std::make_unique<PagedCachedFile>(std::make_unique<FaultInjectionBackend>(disk), PAGE, read_budget,
                                             write_budget);
  }
  void set(std::uint64_t offset, std::uint8_t value) {
    auto page = file->write(offset, PAGE, true);
    std::fill(page->mem_mut().begin(), page->mem_mut().end(), value);
  }
  std::shared_ptr<FaultDisk> disk;
  std::unique_ptr<PagedCachedFile> file;
};

TEST(PagedCachedFile, HintDecidesWhetherPendingWritesAreSeen) {
  Fixture f;
  f.set(3 * PAGE, 0xAA);
  EXPECT_EQ((**f.file->read(3 * PAGE, PAGE, PageHint::None))[0], 0xAA);
  EXPECT_EQ((**f.file->read(3 * PAGE, PAGE, PageHint::Clean))[0], 4);
  EXPECT_EQ(f.disk->current[3 * PAGE], 4);  // nothing written before a flush
  ASSERT_TRUE(f.file->flush(false));
  EXPECT_EQ(f.disk->durable[3 * PAGE], 0xAA);
}

TEST(PagedCachedFile, WhereAWritablePageStartsFrom) {
  Fixture f;
  ASSERT_TRUE(f.file->read(2 * PAGE, PAGE, PageHint::Clean));
  EXPECT_EQ(f.file->write(2 * PAGE, PAGE, true)->mem()[0], 3);  // cached bytes, not zeros
  EXPECT_EQ(f.file->write(5 * PAGE, PAGE, true)->mem()[0], 0);
  EXPECT_EQ(f.file->write(6 * PAGE, PAGE, false)->mem()[0], 7);
}

TEST(PagedCachedFile, ReadCacheEvictsFromOneStripeOnly) {
  Fixture f(2 * PAGE);
  ASSERT_TRUE(f.file->read(0, PAGE, PageHint::Clean));
  ASSERT_TRUE(f.file->read(PAGE, PAGE, PageHint::Clean));
  EXPECT_EQ(f.file->read_cache_bytes(), 2 * PAGE);
  // Offset 131 × 512 lies in stripe 0, as offset 0 does.
  const std::uint64_t same_stripe = PAGE * READ_CACHE_STRIPES;
  f.disk->current.resize(same_stripe + PAGE, 0);
  ASSERT_TRUE(f.file->read(same_stripe, PAGE, PageHint::Clean));
  EXPECT_EQ(f.file->read_cache_bytes(), 2 * PAGE);  // page 0 went, page 1 stayed
  f.disk->current[PAGE] = 0x77;  // a hit does not go to the disk
  EXPECT_EQ((**f.file->read(PAGE, PAGE, PageHint::Clean))[0], 2);
  f.disk->current[0] = 0x77;  // page 0 was evicted: a miss does
  EXPECT_EQ((**f.file->read(0, PAGE, PageHint::Clean))[0], 0x77);
}

TEST(PagedCachedFile, EmptyReadsNeverEvict) {
  Fixture f(PAGE);
  ASSERT_TRUE(f.file->read(0, PAGE, PageHint::Clean));
  f.disk->current.resize(PAGE * READ_CACHE_STRIPES, 0);
  EXPECT_TRUE((*f.file->read(PAGE * READ_CACHE_STRIPES, 0, PageHint::Clean))->empty());
  f.disk->current[0] = 0x77;
  EXPECT_EQ((**f.file->read(0, PAGE, PageHint::Clean))[0], 1);
}

TEST(PagedCachedFile, LentPagesOutgrowTheWriteBudget) {
  Fixture f(1 << 20, PAGE);
  auto a = f.file->write(0, PAGE, true);
  auto b = f.file->write(PAGE, PAGE, true);
  auto c = f.file->write(2 * PAGE, PAGE, true);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(f.file->write_buffer_bytes(), 3 * PAGE);
  EXPECT_EQ(f.disk->writes, 0);
}

TEST(PagedCachedFile, WriteBufferPressureWritesPagesOut) {
  Fixture f(1 << 20, 2 * PAGE);
  f.set(0, 1);
  f.set(PAGE, 2);
  f.set(2 * PAGE, 3);
  EXPECT_GE(f.disk->writes, 1);
  EXPECT_LE(f.file->write_buffer_bytes(), 2 * PAGE);
}

TEST(PagedCachedFile, FirstBackendErrorLatches) {
  Fixture f;
  ASSERT_TRUE(f.file->read(PAGE, PAGE, PageHint::Clean));
  f.disk->kind = FaultKind::FailWrite;
  f.disk->at = 0;
  f.set(0, 9);
  auto failed = f.file->flush(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(f.file->read(10 * PAGE, PAGE, PageHint::Clean).error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_TRUE(f.file->read(PAGE, PAGE, PageHint::Clean).has_value());  // a hit still answers
  EXPECT_EQ(f.file->check_io_errors().error().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
  // The unwritten page stays buffered; dropping it empties the buffer.
  EXPECT_EQ((**f.file->read(0, PAGE, PageHint::None))[0], 9);
  f.file->cancel_pending_write(0);
  EXPECT_TRUE(f.file->flush_write_buffer().has_value());
  EXPECT_EQ(f.file->flush(false).error().kind(), StorageError::Kind::PreviousIo);
}

TEST(PagedCachedFile, FlushMovesPagesToTheReadCacheWhileThereIsRoom) {
  Fixture f(2 * PAGE);
  for (int i = 0; i < 4; ++i) f.set(i * PAGE, static_cast<std::uint8_t>(0x10 + i));
  ASSERT_TRUE(f.file->flush(false));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.disk->durable[i * PAGE], 0x10 + i);
  EXPECT_EQ(f.file->read_cache_bytes(), 2 * PAGE);
  EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
}

TEST(PagedCachedFile, CancelledWritesNeverReachTheFile) {
  Fixture f;
  f.set(4 * PAGE, 0x55);
  f.file->cancel_pending_write(4 * PAGE);
  f.file->cancel_pending_write(9 * PAGE);
  ASSERT_TRUE(f.file->flush(false));
  EXPECT_EQ(f.disk->durable[4 * PAGE], 5);
  EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
}

// A new page starts as the one shared zero page. Writing it must give it its
// own buffer: the next new page, readers, flushes and later rewrites of the
// offset all still see zeros where nothing was written.
TEST(PagedCachedFile, NewPagesShareNothingOnceWritten) {
  Fixture f;
  {
    auto a = f.file->write(5 * PAGE, PAGE, true);
    auto b = f.file->write(6 * PAGE, PAGE, true);
    std::fill(a->mem_mut().begin(), a->mem_mut().end(), 0xA5);
    EXPECT_EQ(b->mem()[7], 0);
    EXPECT_EQ(a->mem()[7], 0xA5);
  }
  EXPECT_EQ((**f.file->read(6 * PAGE, PAGE, PageHint::None))[0], 0);  // untouched, pending as zeros
  ASSERT_TRUE(f.file->flush(false));
  EXPECT_EQ(f.disk->durable[5 * PAGE + 7], 0xA5);
  EXPECT_EQ(f.disk->durable[6 * PAGE + 7], 0);  // the old bytes (7) were overwritten with zeros
  {
    auto again = f.file->write(6 * PAGE, PAGE, false);  // now clean in the read cache
    again->mem_mut()[0] = 0x42;
  }
  EXPECT_EQ((**f.file->read(6 * PAGE, PAGE, PageHint::None))[0], 0x42);
  EXPECT_EQ(f.file->write(7 * PAGE, PAGE, true)->mem()[0], 0);
}

// Freed page buffers are reused for new pages: a reused buffer must come back
// zeroed, and one a reader still holds must never be reused.
TEST(PagedCachedFile, DiscardedBuffersComeBackZeroedAndReadersKeepTheirs) {
  Fixture f;
  f.set(2 * PAGE, 0x31);
  f.set(3 * PAGE, 0x32);
  auto held = f.file->read(3 * PAGE, PAGE, PageHint::None);
  f.file->discard(2 * PAGE, PAGE);
  f.file->discard(3 * PAGE, PAGE);
  for (std::uint64_t i = 8; i < 11; ++i) {
    auto page = f.file->write(i * PAGE, PAGE, true);
    auto mem = page->mem_mut();
    EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](std::uint8_t b) { return b == 0; }));
    std::fill(mem.begin(), mem.end(), 0x77);
  }
  EXPECT_EQ((**held)[0], 0x32);
  EXPECT_EQ((**held)[PAGE - 1], 0x32);
  ASSERT_TRUE(f.file->flush(false));
  EXPECT_EQ(f.disk->durable[2 * PAGE], 3);  // discarded pages never reached the file
  EXPECT_EQ(f.disk->durable[3 * PAGE], 4);
}

TEST(PagedCachedFile, DiscardDropsACleanCopyToo) {
  Fixture f;
  ASSERT_TRUE(f.file->read(4 * PAGE, PAGE, PageHint::Clean));
  EXPECT_EQ(f.file->read_cache_bytes(), PAGE);
  f.file->discard(4 * PAGE, PAGE);
  EXPECT_EQ(f.file->read_cache_bytes(), 0u);
  f.disk->current[4 * PAGE] = 0x66;
  EXPECT_EQ((**f.file->read(4 * PAGE, PAGE, PageHint::Clean))[0], 0x66);
}

// Over a file, a miss reads into the buffer of the page its thread last
// evicted, if nobody holds that one: a held page keeps its bytes, and the
// reused buffer carries only the new page's.
TEST(PagedCachedFile, EvictedBuffersAreReusedOnlyWhenNobodyHoldsThem) {
  const auto path = std::filesystem::temp_directory_path() / ("oskel-cached-file-" + std::to_string(::getpid()));
  {
    auto backend = FileBackend::create(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(backend.has_value());
    const std::uint64_t pages = 3 * READ_CACHE_STRIPES;
    ASSERT_TRUE((*backend)->set_len(pages * PAGE));
    for (std::uint64_t i = 0; i < pages; ++i) {
      ASSERT_TRUE((*backend)->write(i * PAGE, std::vector<std::uint8_t>(PAGE, static_cast<std::uint8_t>(i % 251 + 1))));
    }
    PagedCachedFile file(std::move(*backend), PAGE, PAGE, PAGE);
    // Offsets 0, 131 and 262 pages share stripe 0; the cache holds one page.
    const std::uint64_t a = 0, b = READ_CACHE_STRIPES * PAGE, c = 2 * READ_CACHE_STRIPES * PAGE;
    auto held = file.read(a, PAGE, PageHint::Clean);
    ASSERT_TRUE(held);
    for (int round = 0; round < 3; ++round) {
      for (const std::uint64_t offset : {b, c, a}) {
        auto page = file.read(offset, PAGE, PageHint::Clean);
        ASSERT_TRUE(page);
        const auto want = static_cast<std::uint8_t>(offset / PAGE % 251 + 1);
        EXPECT_TRUE(std::all_of((*page)->begin(), (*page)->end(), [&](std::uint8_t x) { return x == want; }));
        EXPECT_NE(page->get(), held->get()) << "a held buffer was reused";
        if (offset == a) {
          EXPECT_EQ(file.read_cache_bytes(), PAGE);
        }
      }
    }
    EXPECT_TRUE(std::all_of((*held)->begin(), (*held)->end(), [](std::uint8_t x) { return x == 1; }));
  }
  std::filesystem::remove(path);
}

// What the caches hold counts every page once: in the write buffer, in the
// read cache, or among the spare buffers; a flush into a full read cache
// drops what does not fit, and the peak still shows what was held before.
TEST(PagedCachedFile, CachedBytesCountEachPageOnceAndThePeakWhatWasHeld) {
  Fixture f(2 * PAGE);
  for (int i = 0; i < 4; ++i) f.set(i * PAGE, static_cast<std::uint8_t>(0x10 + i));
  EXPECT_EQ(f.file->cached_bytes(), 4 * PAGE);
  ASSERT_TRUE(f.file->flush(false));
  EXPECT_EQ(f.file->cached_bytes(), 2 * PAGE);  // two moved, two dropped
  EXPECT_EQ(f.file->cached_peak(), 4 * PAGE);
  f.file->reset_cached_peak();
  EXPECT_EQ(f.file->cached_peak(), 2 * PAGE);
  // A discarded page's buffer becomes a spare: still held, counted once;
  // the next new page takes it back.
  f.set(5 * PAGE, 0x15);
  EXPECT_EQ(f.file->cached_bytes(), 3 * PAGE);
  f.file->discard(5 * PAGE, PAGE);
  EXPECT_EQ(f.file->cached_bytes(), 3 * PAGE);
  f.set(6 * PAGE, 0x16);
  EXPECT_EQ(f.file->cached_bytes(), 3 * PAGE);
  EXPECT_EQ(f.file->cached_peak(), 4 * PAGE);  // lent before it took the spare
}

// A thread keeps only a single page's buffer from an eviction for its next
// miss: a larger page's buffer reused for a smaller page would hold its
// whole length under the smaller page's count.
TEST(PagedCachedFile, AMissNeverReusesALargerPagesBuffer) {
  const auto path = std::filesystem::temp_directory_path() / ("oskel-cached-large-" + std::to_string(::getpid()));
  {
    auto backend = FileBackend::create(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(backend.has_value());
    const std::uint64_t pages = 3 * READ_CACHE_STRIPES;
    ASSERT_TRUE((*backend)->set_len(pages * PAGE));
    PagedCachedFile file(std::move(*backend), PAGE, 8 * PAGE, PAGE);
    // A page of eight at 0; single pages at 131 and 262 pages, in the same
    // stripe: the second pushes the large one out.
    const std::uint64_t b = READ_CACHE_STRIPES * PAGE, c = 2 * READ_CACHE_STRIPES * PAGE;
    ASSERT_TRUE(file.read(0, 8 * PAGE, PageHint::Clean));
    ASSERT_TRUE(file.read(b, PAGE, PageHint::Clean));
    auto page = file.read(c, PAGE, PageHint::Clean);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)->size(), PAGE);
    EXPECT_EQ((*page)->capacity(), PAGE);
    EXPECT_LE(file.cached_bytes(), 8 * PAGE);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace oskel::tree_store::page_store
