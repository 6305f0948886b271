/*
 * Tests the bookkeeping of free pages: a flat bitmap of 64-bit words, a bitmap with summary levels
 * above its leaves, and a buddy allocator that hands out blocks of 2^order pages. Results are
 * compared with block numbers worked out by hand or with the byte form of a freshly built
 * structure, so a free block left unmerged shows up as differing bytes. Damaged bytes must come
 * back as errors, while a caller's broken precondition ends the process.
 */
#include <gtest/gtest.h>

#include <random>

#include "oskel/tree_store/page_store/bitmap.hpp"
#include "oskel/tree_store/page_store/buddy_allocator.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store::page_store {
namespace {

TEST(U64GroupedBitmap, ByteForm) {
  auto b = U64GroupedBitmap::new_empty(3, 3);
  b.set(0);
  b.set(2);
  // A little-endian bit count of 3, then one whole 64-bit word in which bits 0 and 2 give 1 + 4 =
  // 5.
  const std::vector<std::uint8_t> expected = {3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(b.to_vec(), expected);
  EXPECT_EQ(*U64GroupedBitmap::from_bytes(expected), b);
}

TEST(BtreeBitmap, LevelsAndByteForm) {
  EXPECT_EQ(BtreeBitmap(64).get_height(), 1u);
  // One summary bit stands for one 64-bit word below it: 2^20 bits need 16384 words, then 256,
  // then 4, then 1, so four levels.
  EXPECT_EQ(BtreeBitmap(1u << 20).get_height(), 4u);
  const auto bytes = BtreeBitmap(65).to_vec();
  // The height and two end offsets take 12 bytes; the top level (a 4-byte length and one word)
  // ends at 24, and the leaf level (a length and two words) at 44.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(get_u32(bytes.data()), 2u);
  EXPECT_EQ(get_u32(bytes.data() + 4), 24u);
  EXPECT_EQ(get_u32(bytes.data() + 8), 44u);
}

TEST(BtreeBitmap, FindsTheLowestClearBitThroughItsSummaries) {
  // A new bitmap has its bits set, so nothing is found before a clear. Bit 70 sits in the second
  // leaf word and is reached only once the summary marks the first word full again.
  BtreeBitmap b(100);
  EXPECT_FALSE(b.find_first_unset());
  b.clear(70);
  b.clear(5);
  EXPECT_EQ(b.find_first_unset(), 5u);
  b.set(5);
  EXPECT_EQ(b.find_first_unset(), 70u);
  EXPECT_EQ(b.count_unset(), 1u);

  BtreeBitmap big(1u << 20);
  big.clear(1000000);
  EXPECT_EQ(big.alloc(), 1000000u);
  EXPECT_FALSE(big.has_unset());
  EXPECT_EQ(*BtreeBitmap::from_bytes(big.to_vec()), big);
}

TEST(BtreeBitmap, DamagedBytesGiveCorruptedErrors) {
  BtreeBitmap b(200);
  b.clear(150);
  const auto good = b.to_vec();
  std::vector<std::vector<std::uint8_t>> cases;
  cases.emplace_back(good.begin(), good.begin() + 3);          // truncated height
  cases.push_back(good);
  cases.back()[0] = 0;                                          // no levels
  cases.push_back(good);
  cases.back()[4] = 0xFF;                                       // end offset past the end
  cases.push_back(std::vector<std::uint8_t>(good.begin(), good.end() - 8));  // short leaf
  cases.push_back(good);
  cases.back()[good.size() - 1] = 0;                            // leaf word disagrees with its summary
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = BtreeBitmap::from_bytes(cases[i]);
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << "case " << i;
  }
}

TEST(BuddyAllocator, FirstFitAndLowestPosition) {
  // Five pages start as a free block of order 2 (pages 0-3) and one of order 0 (page 4).
  BuddyAllocator a(5, 8);
  EXPECT_EQ(a.max_order(), 3);
  EXPECT_EQ(a.count_free_pages(), 5u);
  EXPECT_EQ(a.trailing_free_pages(), 5u);

  BuddyAllocator first = a;
  EXPECT_EQ(first.alloc(0), 4u);  // page 4 is a free block of order 0: no split

  BuddyAllocator lowest = a;
  EXPECT_EQ(lowest.alloc_lowest(0), 0u);
  EXPECT_EQ(lowest.count_allocated_pages(), 1u);
  EXPECT_EQ(lowest.alloc(0), 1u);     // page 1 came free from the split
  // The result counts in blocks of the requested order, so index 1 at order 1 starts at page 2.
  EXPECT_EQ(lowest.alloc(1), 1u);     // pages 2-3
  EXPECT_EQ(lowest.alloc(0), 4u);     // page 4 was given back
}

TEST(BuddyAllocator, ResizeMergesAndSplitsFreeBlocks) {
  BuddyAllocator a(5, 8);
  // Growing frees pages 5-7, which must merge with page 4 into 4-7 and then with 0-3 into a single
  // block of order 3; shrinking has to undo exactly that.
  a.resize(8);
  EXPECT_EQ(a.to_vec(), BuddyAllocator(8, 8).to_vec());
  a.resize(5);
  EXPECT_EQ(a.to_vec(), BuddyAllocator(5, 8).to_vec());
  EXPECT_EQ(a.trailing_free_pages(), 5u);
}

TEST(BuddyAllocator, FreeingEverythingRestoresTheByteForm) {
  BuddyAllocator a(1000, 1024);
  const auto fresh = a.to_vec();
  std::mt19937 rng(7);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> blocks;
  for (int i = 0; i < 200; ++i) {
    const auto order = static_cast<std::uint8_t>(rng() % 4);
    if (auto b = (i % 3 == 0) ? a.alloc_lowest(order) : a.alloc(order)) blocks.emplace_back(*b, order);
  }
  EXPECT_EQ(*BuddyAllocator::from_bytes(a.to_vec()), a);
  // Buddies come free in mixed order, so a merge must work whichever half is returned last.
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (const auto& [b, order] : blocks) a.free(b, order);
  EXPECT_EQ(a.to_vec(), fresh);
}

TEST(BuddyAllocator, FullRegionByteFormSize) {
  EXPECT_EQ(BuddyAllocator(1u << 20, 1u << 20).to_vec().size(), 529312u);
}

TEST(BuddyAllocator, TrailingFreePagesStopAtTheLastAllocatedPage) {
  BuddyAllocator a(16, 16);
  a.record_alloc(9, 0);
  EXPECT_EQ(a.trailing_free_pages(), 6u);
  a.record_alloc(15, 0);
  EXPECT_EQ(a.trailing_free_pages(), 0u);
}

TEST(BuddyAllocator, SavepointStateKeepsTheHandedOutBlocks) {
  BuddyAllocator a(300, 512);
  for (std::uint8_t order : {0, 3, 1, 0, 5, 2}) ASSERT_TRUE(a.alloc(order));
  auto restored = BuddyAllocator::from_savepoint_state(a.make_state_for_savepoint());
  ASSERT_TRUE(restored.has_value());
  for (std::uint8_t k = 0; k <= a.max_order(); ++k) EXPECT_EQ(restored->allocated_bitmap(k), a.allocated_bitmap(k));
  EXPECT_EQ(restored->count_allocated_pages(), a.count_allocated_pages());

  std::vector<PageNumber> none, diff, all;
  a.difference(4, a, none);
  EXPECT_TRUE(none.empty());
  a.difference(4, BuddyAllocator(300, 512), diff);
  a.get_allocated_pages(4, all);
  EXPECT_EQ(diff, all);
  // One entry per block, not per page: the six blocks cover 1 + 8 + 2 + 1 + 32 + 4 = 48 pages.
  EXPECT_EQ(all.size(), 6u);
}

TEST(BuddyAllocator, DamagedBytesGiveCorruptedErrors) {
  BuddyAllocator a(100, 128);
  (void)a.alloc(2);
  const auto good = a.to_vec();
  const auto state = a.make_state_for_savepoint();
  std::vector<std::vector<std::uint8_t>> full_cases = {
      {}, std::vector<std::uint8_t>(good.begin(), good.begin() + 40), good, good, good};
  full_cases[2][0] = 30;   // order beyond 20
  full_cases[3][4] = 200;  // len beyond capacity
  full_cases[4][0] = 6;    // order that does not match the capacity
  for (std::size_t i = 0; i < full_cases.size(); ++i) {
    EXPECT_FALSE(BuddyAllocator::from_bytes(full_cases[i]).has_value()) << "case " << i;
  }
  auto extra = state;
  extra.push_back(0);
  EXPECT_FALSE(BuddyAllocator::from_savepoint_state(extra).has_value());
  EXPECT_FALSE(BuddyAllocator::from_savepoint_state(std::span(state).first(7)).has_value());
}

TEST(BuddyAllocatorDeathTest, InvariantsAreFatal) {
  // The capacity of 8 is fixed at construction and also caps the order at 3, so a size of 100 and
  // an order of 4 both abort.
  EXPECT_DEATH(BuddyAllocator(5, 8).resize(100), "new_size <= self.capacity");
  EXPECT_DEATH(BuddyAllocator(5, 8).record_alloc(0, 4), "order <= self.max_order");
}

}  // namespace
}  // namespace oskel::tree_store::page_store
