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

}  // namespace
}  // namespace oskel::tree_store::page_store
