// Page reads and writes whose offset or length does not match what the caches
// hold, and page numbers that lie outside the file: a stale cached copy is
// never handed out as a page of another size, and a damaged page number gives
// a clean error without touching the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fault_injection_backend.hpp"
#include "oskel/tree_store/page_store/cached_file.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace oskel::tree_store::page_store {
namespace {

using oskel::testing::FaultDisk;
using oskel::testing::FaultInjectionBackend;

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// ---- the paged file --------------------------------------------------------

constexpr std::size_t SMALL = 512;
constexpr std::size_t BIG = 8 * SMALL;  // a page of order 3

// 64 small pages; byte i holds the number of its small page plus one.
struct FileFixture {
  FileFixture() {
    std::vector<std::uint8_t> image(64 * SMALL);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i / SMALL + 1);
    disk = std::make_shared<FaultDisk>(image);
    file = std::make_unique<PagedCachedFile>(std::make_unique<FaultInjectionBackend>(disk), SMALL, 1 << 20, 1 << 20);
  }
  std::shared_ptr<FaultDisk> disk;
  std::unique_ptr<PagedCachedFile> file;
};

TEST(PagedCachedFileDamage, AReadNeverAnswersWithACopyOfAnotherLength) {
  FileFixture f;
  const std::uint64_t offset = 8 * SMALL;
  for (const PageHint hint : {PageHint::None, PageHint::Clean}) {
    auto small = f.file->read(offset, SMALL, hint);
    ASSERT_TRUE(small.has_value());
    ASSERT_EQ((*small)->size(), SMALL);
    // The same offset read as a bigger page: the backend's bytes, whole.
    auto big = f.file->read(offset, BIG, hint);
    ASSERT_TRUE(big.has_value()) << big.error().to_string();
    ASSERT_EQ((*big)->size(), BIG);
    EXPECT_EQ((**big)[0], 9);
    EXPECT_EQ((**big)[BIG - 1], 16);
    // And back: the small page again, not the big copy now cached.
    auto again = f.file->read(offset, SMALL, hint);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->size(), SMALL);
    // The byte count follows what the cache holds: one copy of the offset.
    EXPECT_EQ(f.file->read_cache_bytes(), SMALL);
    f.file->invalidate_cache(offset, SMALL);
    EXPECT_EQ(f.file->read_cache_bytes(), 0u);
  }
  EXPECT_TRUE(f.file->check_io_errors());
}

TEST(PagedCachedFileDamage, AStaleCopyOfAnotherLengthIsDroppedNotUsed) {
  struct Case {
    const char* what;
    bool overwrite;
    std::uint8_t first_byte;  // of the page handed out
  };
  for (const Case c : {Case{"allocated page starts from zeros", true, 0},
                       Case{"page taken writable starts from the file", false, 9}}) {
    SCOPED_TRACE(c.what);
    FileFixture f;
    const std::uint64_t offset = 8 * SMALL;
    ASSERT_TRUE(f.file->read(offset, BIG, PageHint::Clean));
    {
      auto page = f.file->write(offset, SMALL, c.overwrite);
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      ASSERT_EQ(page->mem().size(), SMALL);
      EXPECT_EQ(page->mem()[0], c.first_byte);
      EXPECT_EQ(page->mem()[SMALL - 1], c.first_byte);
    }
    EXPECT_EQ(f.file->read_cache_bytes(), 0u);
    EXPECT_EQ(f.file->write_buffer_bytes(), SMALL);
  }

  // Invalidating with another length drops the copy and keeps the count right.
  FileFixture f;
  ASSERT_TRUE(f.file->read(0, BIG, PageHint::Clean));
  f.file->invalidate_cache(0, SMALL);
  EXPECT_EQ(f.file->read_cache_bytes(), 0u);
  EXPECT_EQ((*f.file->read(0, SMALL, PageHint::Clean))->size(), SMALL);
}

TEST(PagedCachedFileDamage, APendingPageOfAnotherLengthIsCorruption) {
  FileFixture f;
  const std::uint64_t offset = 8 * SMALL;
  {
    auto page = f.file->write(offset, SMALL, true);
    ASSERT_TRUE(page.has_value());
    std::fill(page->mem_mut().begin(), page->mem_mut().end(), std::uint8_t{0xAA});
  }
  auto read = f.file->read(offset, BIG, PageHint::None);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), StorageError::Kind::Corrupted);
  auto write = f.file->write(offset, BIG, false);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind(), StorageError::Kind::Corrupted);
  // Nothing changed: the pending page is still there, whole, and is written.
  EXPECT_EQ(f.file->write_buffer_bytes(), SMALL);
  EXPECT_EQ((**f.file->read(offset, SMALL, PageHint::None))[0], 0xAA);
  EXPECT_TRUE(f.file->check_io_errors());
  ASSERT_TRUE(f.file->flush(false));
  EXPECT_EQ(f.disk->durable[offset], 0xAA);
  EXPECT_EQ(f.disk->durable[offset + SMALL], 10);
}

// ---- the page store --------------------------------------------------------

std::unique_ptr<TransactionalMemory> fresh_store(std::size_t page_size) {
  auto mem = TransactionalMemory::create(std::make_unique<InMemoryBackend>(), true, page_size, std::nullopt,
                                         1 << 24, 1 << 24, true);
  EXPECT_TRUE(mem.has_value());
  EXPECT_TRUE((*mem)->begin_writable().has_value());
  return std::move(*mem);
}

TEST(TransactionalMemoryDamage, NewPagesStartFromZerosWhateverTheFileWasMadeWith) {
  // The first pages handed out lie where creating the file put the region
  // tracker: with 512-byte pages that was one page of order 3.
  for (const std::size_t page_size : {std::size_t{512}, std::size_t{4096}}) {
    SCOPED_TRACE(page_size);
    auto mem = fresh_store(page_size);
    auto tracker = PageTrackerPolicy::new_tracking();
    for (int i = 0; i < 16; ++i) {
      auto page = mem->allocate(page_size, tracker);
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      EXPECT_EQ(page->memory().size(), page_size);
      EXPECT_TRUE(all_zero(page->memory())) << page->get_page_number().debug();
      std::fill(page->memory_mut().begin(), page->memory_mut().end(), std::uint8_t{0x5A});
    }
  }
}

TEST(TransactionalMemoryDamage, PageNumbersOutsideTheFileAreCorruption) {
  constexpr std::size_t PAGE = 4096;
  auto mem = fresh_store(PAGE);
  auto tracker = PageTrackerPolicy::new_tracking();
  PageNumber good;
  {
    auto page = mem->allocate(PAGE, tracker);
    ASSERT_TRUE(page.has_value());
    good = page->get_page_number();
    page->memory_mut()[0] = 0x42;
  }
  // The new file is one region of 257 data pages.
  const std::vector<PageNumber> outside = {
      PageNumber(1, 0, 0),          // a region the file does not have
      PageNumber(0xFFFFF, 0, 0),    // the last region the packed form can name
      PageNumber(0, 257, 0),        // just past the last data page
      PageNumber(0, 0xFFFFF, 0),    // the last index the packed form can name
      PageNumber(0, 1, 8),          // a block reaching past the end
      PageNumber(0, 0, 20),         // the largest order, far longer than the file
      PageNumber(0, 0, 31),         // an order no region has
      PageNumber(0, 0xFFFFFFFF, 20),
  };
  for (const PageNumber p : outside) {
    SCOPED_TRACE(p.debug());
    auto read = mem->get_page(p);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), StorageError::Kind::Corrupted) << read.error().to_string();
    auto clean = mem->get_page_extended(p, PageHint::Clean);
    ASSERT_FALSE(clean.has_value());
    EXPECT_EQ(clean.error().kind(), StorageError::Kind::Corrupted);
    auto writable = mem->get_page_mut(p);
    ASSERT_FALSE(writable.has_value());
    EXPECT_EQ(writable.error().kind(), StorageError::Kind::Corrupted);
  }
  // None of it latched an I/O error: the store goes on working.
  EXPECT_TRUE(mem->check_io_errors().has_value());
  auto read = mem->get_page(good);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->memory()[0], 0x42);
  EXPECT_TRUE(mem->get_page(PageNumber(0, 256, 0)).has_value());  // the last data page
  EXPECT_TRUE(mem->get_page(PageNumber(0, 0, 8)).has_value());    // 256 pages from the start
}

TEST(TransactionalMemoryDamage, OverlappingPageNumbersReadTheirOwnLength) {
  constexpr std::size_t PAGE = 4096;
  auto mem = fresh_store(PAGE);
  // r0.8/0 and r0.1/3 start at the same byte; a damaged reference may name
  // either. Each read answers the length its page number gives.
  const PageNumber small(0, 8, 0);
  const PageNumber big(0, 1, 3);
  for (int round = 0; round < 2; ++round) {
    auto a = mem->get_page(small);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    EXPECT_EQ(a->memory().size(), PAGE);
    auto b = mem->get_page(big);
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(b->memory().size(), 8 * PAGE);
  }
  EXPECT_TRUE(mem->check_io_errors().has_value());
}

}  // namespace
}  // namespace oskel::tree_store::page_store
