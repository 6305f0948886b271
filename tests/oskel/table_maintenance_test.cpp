// Walks over everything a table of tables reaches (page visit, checksum
// verification, statistics, highest pages, relocation) and the records of
// the legacy freed tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskel/tree_store/freed_tree_records.hpp"
#include "table_tree_fixture.hpp"

namespace oskel::testing {
namespace {

// Inserts the half-open range [from, to), using each number as both key and value. ASSERT_TRUE
// returns only from this helper, so a failed insert marks the test as failed while the caller
// carries on with a partly filled tree.
void fill(BtreeMut& t, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; ++i) {
    ASSERT_TRUE(t.insert(as_bytes(be64(i)), as_bytes(be64(i))).has_value());
  }
}

// Lists pages in visiting order and keeps duplicates, so comparing two results checks order and
// count as well as membership. One width serves for keys and values: nullopt for the table of
// tables, whose entries vary in length, and 8 for the u64 tables.
std::vector<PageNumber> pages_of(TransactionalMemory& mem, const std::optional<BtreeHeader>& root,
                                 std::optional<std::size_t> width) {
  std::vector<PageNumber> out;
  EXPECT_TRUE(UntypedBtree(root, mem, width, width)
                  .visit_all_pages([&](const PagePath& p) {
                    out.push_back(p.current_page());
                    // The visitor reports success for each page; an error here would end up as the
                    // result of the walk.
                    return tl::expected<void, StorageError>();
                  })
                  .has_value());
  return out;
}

//! Two committed tables of 200 and 60 u64 pairs (both branches over leaves) and an empty one, on 512-byte pages.
struct Filled : TablesFixture {
  // Small pages make small tables need several of them: even 60 pairs of 16 bytes take 960 bytes,
  // more than one 512-byte page can hold.
  Filled() : TablesFixture(512) {
    for (const auto& [name, count] : {std::pair{"big", 200}, std::pair{"small", 60}, std::pair{"empty", 0}}) {
      const auto r = tables->get_or_create_table(name, TableType::Normal, U64_TABLE).value();
      BtreeMut t = table(r, U64_TABLE);
      fill(t, 0, static_cast<std::uint64_t>(count));
      // The write handle changes only the table's own tree. The table of tables learns the new
      // root and length through this call, and without it the stored definition would stay empty.
      tables->stage_update_table_root(name, t.get_root(), static_cast<std::uint64_t>(count));
    }
    // The commit writes the staged roots into the table of tables and reopens it on the committed
    // root, so each test starts with nothing staged.
    commit();
  }
  // The name must exist, since value() is taken from the lookup. "empty" answers nullopt here, so
  // callers dereference the result only for "big" and "small".
  std::optional<BtreeHeader> root_of(const std::string& name) {
    return tables->get_table_untyped(name, TableType::Normal).value()->root();
  }
};

TEST(TableMaintenanceTest, EmptyTableOfTables) {
  TablesFixture fx;
  int calls = 0;
  ASSERT_TRUE(fx.tables->visit_all_pages([&](const PagePath&) {
                ++calls;
                return tl::expected<void, StorageError>();
              }).has_value());
  // Without a root there is no page to hand out, so the visitor must not run at all.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fx.tables->verify_checksums().value());
  const StorageStats stats = fx.tables->stats().value();
  // Just two fields are non-zero: the allocated pages, which the store holds even without tables,
  // and the fixture's default page size of 4096.
  EXPECT_EQ(stats, (StorageStats{0, *fx.mem->count_allocated_pages(), 0, 0, 0, 0, 0, 4096}));
  HighestPages highest;
  ASSERT_TRUE(fx.tables->highest_index_pages(5, highest).has_value());
  EXPECT_TRUE(highest.empty());
}

TEST(TableMaintenanceTest, VisitReachesEveryPageOnceOwnTreeFirst) {
  Filled fx;
  // The expected order is the table of tables' own pages, then each table's pages in name order.
  // "empty" sorts between "big" and "small" but has no root and adds nothing.
  std::vector<PageNumber> expected = pages_of(*fx.mem, fx.tables->get_root(), std::nullopt);
  const std::size_t own = expected.size();
  for (const char* name : {"big", "small"}) {
    const auto pages = pages_of(*fx.mem, fx.root_of(name), 8);
    expected.insert(expected.end(), pages.begin(), pages.end());
  }
  std::vector<PageNumber> seen;
  const PageVisitor collect = [&](const PagePath& p) -> tl::expected<void, StorageError> {
    seen.push_back(p.current_page());
    return {};
  };
  ASSERT_TRUE(fx.tables->visit_all_pages(collect).has_value());
  EXPECT_EQ(seen, expected);
  seen.clear();
  // A read-only view over the same root must walk the same pages in the same order as the writable
  // side.
  ASSERT_TRUE(fx.view().visit_all_pages(collect).has_value());
  EXPECT_EQ(seen, expected);
  // Everything allocated is reached.
  std::uint64_t base_pages = 0;
  // A page of order n covers 2^n base pages, so order 0 adds 1 and order 2 adds 4. The baseline
  // was taken after the fixture's first, empty commit; a page that is allocated but not reached
  // would break the equality.
  for (const PageNumber p : expected) base_pages += std::uint64_t{1} << p.page_order;
  EXPECT_EQ(*fx.mem->count_allocated_pages(), fx.baseline_pages + base_pages);
  EXPECT_GT(own, 0u);
}

TEST(TableMaintenanceTest, HighestPagesKeepTheLargestNumbers) {
  Filled fx;
  std::vector<PageNumber> all;
  ASSERT_TRUE(fx.tables->visit_all_pages([&](const PagePath& p) {
                all.push_back(p.current_page());
                return tl::expected<void, StorageError>();
              }).has_value());
  // Sorting puts the largest pages at the back, where the expected tail is cut. HighestPages must
  // iterate in this same ascending order for the comparison to hold.
  std::sort(all.begin(), all.end(), PageOrder{});
  // The limits cover nothing, a single page, a few pages, and more pages than exist.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, all.size() + 10}) {
    SCOPED_TRACE(n);
    HighestPages highest;
    ASSERT_TRUE(fx.tables->highest_index_pages(n, highest).has_value());
    std::vector<PageNumber> keys;
    for (const auto& [page, path] : highest) {
      keys.push_back(page);
      // The path kept with a page has to end at that very page.
      EXPECT_EQ(path.current_page(), page);
    }
    // With n = all.size() + 10 this gives all.size(), so the tail becomes the whole sorted list;
    // with n = 0 it is empty.
    const std::size_t keep = std::min(n, all.size());
    EXPECT_EQ(keys, std::vector<PageNumber>(all.end() - static_cast<std::ptrdiff_t>(keep), all.end()));
  }
}

TEST(TableMaintenanceTest, VerificationSeesDamageInATableAndInTheDirectory) {
  Filled fx;
  EXPECT_TRUE(fx.tables->verify_checksums().value());
  // Changes one bit directly in page memory without updating a checksum. As it is an XOR, a second
  // call on the same page restores it.
  const auto flip = [&](PageNumber page) {
    auto p = fx.mem->get_page_mut(page);
    ASSERT_TRUE(p.has_value());
    p->memory_mut()[4] ^= 0x01;  // inside every page's used part
  };
  const auto leaf = pages_of(*fx.mem, fx.root_of("small"), 8).back();
  flip(leaf);
  EXPECT_FALSE(fx.tables->verify_checksums().value());
  // Undoing the flip must make verification pass again, which shows that this one bit caused the
  // failure.
  flip(leaf);
  EXPECT_TRUE(fx.tables->verify_checksums().value());
  flip(fx.tables->get_root()->root);
  EXPECT_FALSE(fx.tables->verify_checksums().value());
  flip(fx.tables->get_root()->root);
}

TEST(TableMaintenanceTest, StatisticsCountTheDirectoryAsOverhead) {
  Filled fx;
  // The table of tables is measured alone first, so that its share can be told apart in the sums
  // below.
  const auto own = btree_stats(fx.tables->get_root()->root, *fx.mem, std::nullopt, std::nullopt).value();
  const auto big = btree_stats(fx.root_of("big")->root, *fx.mem, 8, 8).value();
  const auto small = btree_stats(fx.root_of("small")->root, *fx.mem, 8, 8).value();
  const StorageStats stats = fx.tables->stats().value();
  // A lookup descends the table of tables and then one table, so the heights add up and the deeper
  // table decides: own height 1 with tables of 2 and 3 would give 4.
  EXPECT_EQ(stats.height, own.height + std::max(big.height, small.height));
  EXPECT_EQ(stats.leaf_page_count, big.leaf_page_count + small.leaf_page_count);
  // Leaves of the table of tables count as branch pages, because they lead to tables and hold no
  // user pairs.
  EXPECT_EQ(stats.branch_page_count,
            own.leaf_page_count + own.branch_page_count + big.branch_page_count + small.branch_page_count);
  // 200 + 60 pairs of 8 key bytes and 8 value bytes make 4160.
  EXPECT_EQ(stats.stored_pair_bytes, 260u * 16);
  // The names and definitions stored in the table of tables are overhead here, so its pair bytes
  // move into this sum.
  EXPECT_EQ(stats.overhead_bytes,
            own.stored_pair_bytes + own.overhead_bytes + big.overhead_bytes + small.overhead_bytes);
  EXPECT_EQ(stats.spare_bytes, own.spare_bytes + big.spare_bytes + small.spare_bytes);
  EXPECT_EQ(stats.allocated_page_count, *fx.mem->count_allocated_pages());
  EXPECT_EQ(stats.page_size, 512u);
}

TEST(TableMaintenanceTest, RelocationStagesOnlyTablesWhoseRootMoved) {
  Filled fx;
  const BtreeHeader big = *fx.root_of("big");
  const BtreeHeader small = *fx.root_of("small");
  const BtreeHeader directory = *fx.tables->get_root();
  const PageNumber small_leaf = pages_of(*fx.mem, small, 8).back();
  // The page must not be the root, or moving it would count as a moved root and the case below
  // would test nothing.
  ASSERT_NE(small_leaf, small.root);
  PageNumber moved_big{};
  PageNumber moved_directory{};
  {
    // The allocation policy is shared state guarded by this mutex, so it is held for both
    // allocations.
    std::lock_guard lock(fx.allocated->mutex);
    moved_big = fx.mem->allocate(512, fx.allocated->policy)->get_page_number();
    moved_directory = fx.mem->allocate(512, fx.allocated->policy)->get_page_number();
  }
  // A leaf of "small" without its root does not move; "big"'s root does.
  ASSERT_TRUE(
      fx.tables->relocate_tables({{big.root, moved_big}, {small_leaf, moved_big}, {directory.root, moved_directory}})
          .has_value());
  // The new root carries a deferred checksum until the next flush computes the real one. The
  // length stays 200, since moving pages changes no pairs.
  EXPECT_EQ(fx.root_of("big"), (BtreeHeader{moved_big, DEFERRED_CHECKSUM, big.length}));
  EXPECT_EQ(fx.tables->get_table_untyped("big", TableType::Normal).value()->length(), 200u);
  EXPECT_EQ(fx.root_of("small"), small);
  EXPECT_EQ(fx.tables->get_root()->root, moved_directory);
  // The flush replaces the deferred checksums, which is why verification comes only after it.
  fx.commit();
  EXPECT_EQ(fx.root_of("big")->root, moved_big);
  EXPECT_TRUE(fx.tables->verify_checksums().value());
  // Steps of 37 sample the keys 0, 37, 74, 111, 148 and 185 across the moved tree.
  for (std::uint64_t i = 0; i < 200; i += 37) {
    BtreeMut t = fx.table(TableRoot{fx.root_of("big"), 200}, U64_TABLE);
    auto got = t.get(as_bytes(be64(i)));
    ASSERT_TRUE(got.has_value() && got->has_value());
  }
}

TEST(FreedTreeRecordsTest, KeysOrderByTransactionThenPagination) {
  // 0x100 is stored little-endian, so its first byte is 0 and a plain bytewise comparison would
  // sort it before 1. The comparison has to decode the numbers.
  const FreedTableKey keys[] = {{1, 5}, {2, 0}, {2, 1}, {0x100, 0}};
  for (std::size_t i = 0; i + 1 < std::size(keys); ++i) {
    const auto a = keys[i].to_bytes();
    const auto b = keys[i + 1].to_bytes();
    EXPECT_EQ(FreedTableKey::compare(a, b), std::strong_ordering::less);
    EXPECT_EQ(FreedTableKey::compare(b, a), std::strong_ordering::greater);
    EXPECT_EQ(FreedTableKey::from_bytes(a).value(), keys[i]);
  }
  // Both fields are little-endian u64 values, transaction first, 16 bytes in all.
  EXPECT_EQ(to_vec(FreedTableKey{1, 2}.to_bytes()),
            (ByteString{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  const ByteString short_key(15, 0);
  EXPECT_EQ(FreedTableKey::from_bytes(short_key).error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(FreedTableKey::type_name(), TypeName::internal("oskel::FreedTableKey"));
}

TEST(FreedTreeRecordsTest, PageLists) {
  const ByteString empty{0, 0};
  EXPECT_EQ(FreedPageList::from_bytes(empty).value().len(), 0u);

  // Five spare bytes and a non-zero filling show that reading goes by the stored count and not by
  // the size of the slot.
  ByteString slot(FreedPageList::required_bytes(3) + 5, 0xEE);
  FreedPageList::initialize(slot);
  PageListMut list(slot);
  const PageNumber pages[] = {{0, 7, 0}, {3, 2, 4}, {1, 0, 20}};
  for (const PageNumber p : pages) ASSERT_TRUE(list.push_back(p).has_value());
  auto read = FreedPageList::from_bytes(slot);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->len(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read->get(i), pages[i]);
  // Clearing resets the count, so a reader finds an empty list in the same slot.
  list.clear();
  EXPECT_EQ(FreedPageList::from_bytes(slot).value().len(), 0u);

  // Counts the bytes cannot hold come from a damaged file.
  for (const ByteString& damaged : {ByteString{}, ByteString{1}, ByteString{1, 0, 1, 2, 3}, ByteString{0xFF, 0xFF}}) {
    auto bad = FreedPageList::from_bytes(damaged);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), StorageError::Kind::Corrupted);
  }
  // The slot claims nine entries in ten bytes. Such content is answered with an error, unlike the
  // full slot in the death test below, which aborts.
  ByteString bad_slot{9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(PageListMut(bad_slot).push_back(pages[0]).has_value());
}

TEST(FreedTreeRecordsDeathTest, SlotsTooSmall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ByteString seven(7, 0);
        FreedPageList::initialize(seven);
      },
      "data.len\\(\\) >= 8");
  // Eight bytes satisfy the minimum size and the zero count is valid, but one entry does not fit
  // after it, so the push aborts.
  EXPECT_DEATH(
      {
        ByteString eight(8, 0);
        PageListMut list(eight);
        (void)list.push_back(PageNumber{});
      },
      "slot is full");
}

}  // namespace
}  // namespace oskel::testing
