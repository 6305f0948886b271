/*
 * Checks the 64-bit packed form of page numbers, their ordering and byte ranges, and the tracker
 * that collects allocated pages. A page number is a region, an index and an order, and its block
 * spans 2^order base pages, so index << order gives the first one. Packing, comparison and address
 * arithmetic all rest on that rule. A tracker takes inserts and removes until a single close hands
 * back what remains.
 */
#include <gtest/gtest.h>

#include "oskel/tree_store/page_store/page_number.hpp"
#include "oskel/tree_store/page_store/page_tracker_policy.hpp"

namespace oskel::tree_store::page_store {
namespace {

TEST(PageNumber, PackedFormRoundTripsEveryFieldRange) {
  // Each order takes one bit from the 20-bit index: order 3 allows up to 0x1FFFF, order 10 up to
  // 1023, and order 20 only index 0.
  const PageNumber cases[] = {{0, 0, 0}, {1, 2, 0}, {0xFFFFF, 0xFFFFF, 0}, {7, 0x1FFFF, 3},
                              {0xFFFFF, 0, 20}, {3, 17, 2}, {42, (1u << 10) - 1, 10}};
  for (const auto& p : cases) {
    EXPECT_EQ(PageNumber::from_le_bytes(p.to_le_bytes()), p) << p.debug();
  }
  // Region 1 sits at bit 20 and index 2 in the low bits: 0x100002, lowest byte first.
  const std::array<std::uint8_t, 8> expected = {0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(PageNumber(1, 2, 0).to_le_bytes(), expected);
}

TEST(PageNumber, DecodingKeepsOnlyTheIndexBitsOfItsOrder) {
  // Order 3 keeps 17 index bits, so 0xFFFFF decodes to 0x1FFFF; the bits set from 40 up must not
  // leak into the region.
  const std::uint64_t v = (std::uint64_t{3} << 59) | 0xFFFFF | (std::uint64_t{0x1FF} << 40);
  const PageNumber p = PageNumber::from_u64(v);
  EXPECT_EQ(p.page_index, 0x1FFFFu);
  EXPECT_EQ(p.page_order, 3);
  EXPECT_EQ(p.region, 0u);
}

TEST(PageNumber, OrdersByRegionThenFirstBasePage) {
  EXPECT_LT(PageNumber(0, 4, 1), PageNumber(0, 9, 0));
  EXPECT_EQ(PageNumber(0, 4, 1) <=> PageNumber(0, 4, 1), std::strong_ordering::equal);
  EXPECT_LT(PageNumber(1, 0xFFFFF, 0), PageNumber(2, 0, 0));
  EXPECT_TRUE(PageNumber(0, 4, 1).is_before(PageNumber(0, 9, 0)));
  EXPECT_FALSE(PageNumber(3, 0, 0).is_before(PageNumber(2, 5, 0)));
  EXPECT_EQ(PageNumber(3, 17, 2).debug(), "r3.17/2");
}

TEST(PageNumberDeathTest, OverlappingBlocksAreAnEngineBug) {
  // Both blocks start at base page 8 (4 << 1 and 8 << 0) but differ in order, so neither sorts
  // first.
  EXPECT_DEATH((void)(PageNumber(0, 4, 1) < PageNumber(0, 8, 0)), "r0.4/1 overlaps r0.8/0, but is not equal");
  // Unlike <=>, is_before rejects even a number compared with itself.
  EXPECT_DEATH((void)PageNumber(0, 4, 1).is_before(PageNumber(0, 4, 1)), "r0.4/1 overlaps r0.4/1");
}

TEST(PageNumber, AddressRangeOfABlockInASecondRegion) {
  // An order 2 block is 4 * 4096 = 16384 bytes; the start skips one leading page, all of region 0,
  // then region 1's own header.
  const std::uint64_t page = 4096, region_bytes = (130 + (1u << 20)) * page, header = 130 * page;
  const auto [start, end] = PageNumber(1, 3, 2).address_range(page, region_bytes, header);
  EXPECT_EQ(start, 4096 + region_bytes + header + 3 * 16384);
  EXPECT_EQ(end - start, 16384u);
}

TEST(PageTrackerPolicy, RecordsAllocationsUntilClosed) {
  auto ignore = PageTrackerPolicy::ignore();
  ignore.insert(PageNumber(0, 1, 0));
  EXPECT_TRUE(ignore.close().empty());
  EXPECT_EQ(ignore.state(), PageTrackerPolicy::State::Closed);

  auto tracking = PageTrackerPolicy::new_tracking();
  tracking.insert(PageNumber(0, 1, 0));
  tracking.insert(PageNumber(0, 2, 0));
  tracking.remove(PageNumber(0, 1, 0));
  EXPECT_FALSE(tracking.is_empty());
  EXPECT_EQ(tracking.close(), (std::unordered_set<PageNumber>{PageNumber(0, 2, 0)}));
}

TEST(PageTrackerPolicyDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(
      {
        auto p = PageTrackerPolicy::ignore();
        (void)p.close();
        (void)p.close();
      },
      "Page tracker is closed");
  // Tracking demands that an inserted page is new and, below, that a removed one is present.
  EXPECT_DEATH(
      {
        auto p = PageTrackerPolicy::new_tracking();
        p.insert(PageNumber(0, 1, 0));
        p.insert(PageNumber(0, 1, 0));
      },
      "x.insert");
  EXPECT_DEATH(
      {
        auto p = PageTrackerPolicy::new_tracking();
        p.remove(PageNumber(0, 1, 0));
      },
      "x.remove");
}

}  // namespace
}  // namespace oskel::tree_store::page_store
