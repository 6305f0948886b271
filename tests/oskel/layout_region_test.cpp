/*
 * Checks the arithmetic that splits a file into regions and the allocator state kept for those
 * regions. The layout tests turn a wanted number of data bytes into regions, then recover the same
 * layout from a file length. The allocator tests build on such layouts: a tracker holds one bitmap
 * per order with a bit per region, and must follow the layout as it grows and shrinks. The last
 * test sends the whole state through a cached file and compares what comes back.
 */
#include <gtest/gtest.h>

#include "oskel/tree_store/page_store/cached_file.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/layout.hpp"
#include "oskel/tree_store/page_store/region.hpp"

namespace oskel::tree_store::page_store {
namespace {

constexpr std::uint32_t FULL = 1u << 20;

// Each geometry describes 4 GiB of data, for example 4096 * 2^20. Larger pages leave fewer pages
// to track and give each header page more room, so the header shrinks from 130 pages to 1.
TEST(DatabaseLayout, RegionHeaderPagesForTheUsualGeometries) {
  EXPECT_EQ(region_header_pages_expensive(4096, 1u << 20), 130u);
  EXPECT_EQ(region_header_pages_expensive(16384, 1u << 18), 9u);
  EXPECT_EQ(region_header_pages_expensive(65536, 1u << 16), 1u);
}

TEST(DatabaseLayout, StartingLayoutOfANewFile) {
  // 1052672 bytes are 257 pages. The length of 388 pages is those 257, the 130 header pages and
  // one page ahead of the region.
  const auto layout = DatabaseLayout::calculate(1052672, FULL, 4096);
  EXPECT_EQ(layout.num_full_regions(), 0u);
  ASSERT_TRUE(layout.trailing_region_layout());
  EXPECT_EQ(layout.trailing_region_layout()->num_pages(), 257u);
  EXPECT_EQ(layout.trailing_region_layout()->header_pages(), 130u);
  EXPECT_EQ(layout.len(), 1589248u);
  EXPECT_EQ(DatabaseLayout::recalculate(1589248, 130, FULL, 4096), layout);
  // A partial page at the end, here 4095 bytes, adds nothing to the layout.
  EXPECT_EQ(DatabaseLayout::recalculate(1589248 + 4095, 130, FULL, 4096), layout);
}

TEST(DatabaseLayout, WholeRegionsAndOneByteMore) {
  const std::uint64_t capacity = std::uint64_t{128} * 4096;
  struct Case {
    std::uint64_t desired;
    std::uint32_t full;
    // A lone region counts as trailing even at its full 128 pages, whereas two exact capacities
    // give two full regions and no trailing one. One byte more costs a whole page in a further
    // region.
    std::optional<std::uint32_t> trailing;
  } cases[] = {{capacity, 0, 128}, {2 * capacity, 2, std::nullopt}, {3 * capacity, 3, std::nullopt},
               {2 * capacity + 1, 2, 1}, {capacity + 1, 1, 1}};
  for (const auto& c : cases) {
    const auto layout = DatabaseLayout::calculate(c.desired, 128, 4096);
    EXPECT_EQ(layout.num_full_regions(), c.full) << c.desired;
    EXPECT_EQ(layout.trailing_region_layout() ? std::optional(layout.trailing_region_layout()->num_pages())
                                              : std::nullopt,
              c.trailing)
        << c.desired;
  }
}

TEST(DatabaseLayout, RecalculateIgnoresATailWithoutAWholeDataPage) {
  const auto two = DatabaseLayout::calculate(2 * 128 * 4096, 128, 4096);
  const std::uint32_t header = two.full_region_layout().header_pages();
  // The tail holds a complete region header but only 100 bytes of data, less than one page, so no
  // third region comes of it.
  const auto layout = DatabaseLayout::recalculate(two.len() + header * 4096 + 100, header, 128, 4096);
  EXPECT_EQ(layout, two);
}

TEST(DatabaseLayout, ReduceLastRegion) {
  auto layout = DatabaseLayout::calculate(2 * 128 * 4096 + 5 * 4096, 128, 4096);
  layout.reduce_last_region(5);
  EXPECT_EQ(layout.num_regions(), 2u);
  EXPECT_FALSE(layout.trailing_region_layout());
  // The trailing region went with its 5 pages, so this cut reaches the last full region and turns
  // it into a trailing one of 128 - 28 = 100 pages.
  layout.reduce_last_region(28);
  EXPECT_EQ(layout.num_full_regions(), 1u);
  EXPECT_EQ(layout.trailing_region_layout()->num_pages(), 100u);
}

TEST(RegionTracker, ByteSizesAndFullMarks) {
  RegionTracker tracker(1000, 21);
  EXPECT_EQ(tracker.order_tracker(0).to_vec().size(), 156u);
  // 21 orders of 156 bytes make 3276, and 8 more bytes belong to the tracker as a whole.
  EXPECT_EQ(tracker.to_vec().size(), 3284u);
  tracker.mark_free(5, 7);
  EXPECT_EQ(tracker.find_free(5), 7u);
  EXPECT_FALSE(tracker.find_free(6));
  // A region without a free page of order 0 has no larger block either, so this also clears the
  // mark set at order 5.
  tracker.mark_full(0, 7);
  for (std::uint8_t k = 0; k < 21; ++k) EXPECT_FALSE(tracker.find_free(k));
  EXPECT_EQ(*RegionTracker::from_page(tracker.to_vec()), tracker);
}

TEST(Allocators, OneRegionFile) {
  const auto layout = DatabaseLayout::calculate(1052672, FULL, 4096);
  Allocators allocators(layout);
  EXPECT_EQ(allocators.region_tracker.capacity(), 1024u);  // 1000 bits in whole words
  EXPECT_EQ(allocators.region_tracker.len(), 1000u);
  const std::uint8_t max_order = allocators.region_allocators[0].max_order();
  EXPECT_EQ(max_order, 20);
  // The marks reach the order of a full region, although this one has just 257 pages: a mark means
  // the region is worth trying, not that a block of that order fits.
  for (std::uint8_t k = 0; k <= 20; ++k) EXPECT_EQ(allocators.region_tracker.find_free(k), 0u);

  const auto small = DatabaseLayout::calculate(100 * 4096, 128, 4096);
  Allocators few(small);
  // Likewise order 7 is 128 pages, more than the 100 present, yet it is marked. Order 8 exceeds a
  // full region and is not.
  EXPECT_EQ(few.region_tracker.find_free(7), 0u);
  EXPECT_FALSE(few.region_tracker.find_free(8));
}

TEST(Allocators, GrowingPastTheTrackerDoublesItAndKeepsItsBits) {
  const auto layout = DatabaseLayout::calculate(3 * 64 * 4096, 64, 4096);
  Allocators allocators(layout);
  // A set bit means full. This one differs from its neighbours, so the growth below has a bit to
  // lose.
  allocators.region_tracker.mark_full(0, 1);
  allocators.resize_to(DatabaseLayout::calculate(std::uint64_t{1001} * 64 * 4096, 64, 4096));
  EXPECT_EQ(allocators.region_allocators.size(), 1001u);
  // Doubling starts from the capacity of 1024 whole-word bits, not from the length of 1000.
  EXPECT_EQ(allocators.region_tracker.len(), 2048u);
  EXPECT_FALSE(allocators.region_tracker.order_tracker(0).get(0));
  EXPECT_TRUE(allocators.region_tracker.order_tracker(0).get(1));
  EXPECT_FALSE(allocators.region_tracker.order_tracker(6).get(1000));
  // Bits past the last region must read as full, or a search could return a region that does not
  // exist.
  EXPECT_TRUE(allocators.region_tracker.order_tracker(0).get(1001));

  // Shrinking keeps the tracker but marks the dropped regions full, region 500 among them.
  allocators.resize_to(layout);
  EXPECT_EQ(allocators.region_allocators.size(), 3u);
  EXPECT_TRUE(allocators.region_tracker.order_tracker(0).get(500));
}

TEST(Allocators, FlushedStateReadsBackAndLeavesTheOtherHeaderBytes) {
  const auto layout = DatabaseLayout::calculate(2 * 128 * 4096 + 10 * 4096, 128, 4096);
  auto backend = std::make_unique<InMemoryBackend>();
  ASSERT_TRUE(backend->set_len(layout.len()));
  const std::vector<std::uint8_t> marker = {0xAB, 0xCD, 0xEF};
  // Bytes 1 to 3 of a region header, which flushing the allocator state must not overwrite.
  ASSERT_TRUE(backend->write(layout.region_base_address(1) + 1, marker));
  // The cached file takes ownership below; this pointer reads the backend directly and is valid
  // while that file lives.
  auto* raw = backend.get();
  PagedCachedFile file(std::move(backend), 4096, 1 << 20, 1 << 20);

  Allocators allocators(layout);
  ASSERT_TRUE(allocators.region_allocators[1].alloc(3));
  ASSERT_TRUE(allocators.region_allocators[2].alloc_lowest(0));
  // The tracker's page is allocated before the flush, so the stored state of region 0 already
  // counts it as used.
  const PageNumber tracker_page(0, *allocators.region_allocators[0].alloc(0), 0);
  ASSERT_TRUE(allocators.flush_to(tracker_page, layout, file));
  ASSERT_TRUE(file.flush(false));

  TransactionHeader slot;
  slot.version = 2;
  const DatabaseHeader header(layout, tracker_page, slot);
  auto read = Allocators::from_bytes(header, file);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, allocators);
  EXPECT_EQ(*raw->read(layout.region_base_address(1) + 1, 3), marker);
}

}  // namespace
}  // namespace oskel::tree_store::page_store
