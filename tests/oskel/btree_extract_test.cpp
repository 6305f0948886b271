// Extracting iteration, the dirty-leaf visit and the page walks of a table
// definition.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskel/tree_store/btree_extract.hpp"
#include "oskel/tree_store/table_definition.hpp"
#include "oskel/tree_store/tree_walks.hpp"
#include "tree_fixture.hpp"

namespace oskel::testing {
namespace {

// Keys and values are 8 bytes wide. Keys are written big-endian, so comparing them byte by byte
// gives numeric order.
const TreeLayout U64{8, 8, compare_bytes};

// Stores i * 3 under each key i in [from, to), so a reader can check that a value belongs to its
// key. A failed ASSERT returns only from this helper; the calling test runs on.
void insert_range(TreeFixture& fx, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; ++i) {
    ASSERT_TRUE(fx.tree.insert(as_bytes(be64(i)), as_bytes(be64(i * 3))).has_value());
  }
}

std::uint64_t read_be64(Bytes b) {
  std::uint64_t v = 0;
  for (const std::uint8_t c : b) v = (v << 8) | c;
  return v;
}

// Reads the keys back through an ordinary forward scan, independent of the extraction code. The
// iterator is gone on return, so it holds no pages while the caller goes on.
std::vector<std::uint64_t> keys_of(TreeFixture& fx) {
  std::vector<std::uint64_t> out;
  auto it = fx.tree.range(KeyRange::all());
  EXPECT_TRUE(it.has_value());
  while (auto item = it->next()) out.push_back(read_be64((*item)->key_bytes()));
  return out;
}

// The list is shared with the tree, so its size is read under its mutex.
std::size_t freed_count(TreeFixture& fx) {
  std::lock_guard lock(fx.freed->mutex);
  return fx.freed->pages.size();
}

BtreeExtractIf::Predicate accept_all() {
  return [](Bytes, Bytes) { return true; };
}

TEST(BtreeExtractTest, EmptyTreeAndEmptyRangeYieldNothing) {
  TreeFixture fx(4096, U64);
  {
    auto ex = fx.tree.extract_from_if(KeyRange::all(), accept_all());
    ASSERT_TRUE(ex.has_value());
    EXPECT_FALSE(ex->next().has_value());
  }
  insert_range(fx, 0, 10);
  fx.commit();
  const auto root = fx.tree.get_root();
  // Keys 0 to 9 all lie below 20, so the range starts past the last entry. Finding nothing must
  // cost nothing: the root stays the same and no page is put on the freed list.
  const ByteString lo = be64(20);
  {
    auto ex = fx.tree.extract_from_if(KeyRange::from(as_bytes(lo)), accept_all());
    ASSERT_TRUE(ex.has_value());
    EXPECT_FALSE(ex->next().has_value());
  }
  EXPECT_EQ(fx.tree.get_root(), root);
  EXPECT_EQ(freed_count(fx), 0u);
}

TEST(BtreeExtractTest, WholeTreeInKeyOrderFreesOnlyAtTheEnd) {
  TreeFixture fx(512, U64);
  insert_range(fx, 0, 200);
  fx.commit();
  // The tree now mixes committed pages with pages of the running transaction, because the two
  // kinds are released differently when the extraction ends.
  insert_range(fx, 200, 260);  // some pages of this transaction too
  const std::set<PageNumber> before = fx.reachable_pages();
  const std::size_t freed_before = freed_count(fx);
  // Declared outside the extraction's scope on purpose: the guards must still read the right keys
  // and values after the extraction has ended and its pages were released.
  std::vector<EntryGuard> yielded;
  {
    auto ex = fx.tree.extract_from_if(KeyRange::all(), accept_all());
    ASSERT_TRUE(ex.has_value());
    while (auto item = ex->next()) {
      ASSERT_TRUE(item->has_value()) << (*item).error().to_string();
      yielded.push_back(std::move(**item));
    }
    // The root is already gone once the last entry has been yielded, even though the old pages can
    // still be read until the extraction is destroyed.
    EXPECT_FALSE(fx.tree.get_root().has_value());
    // Nothing is settled while the extraction lives.
    EXPECT_EQ(freed_count(fx), freed_before);
    EXPECT_FALSE(ex->deferred_frees().empty());
    for (const PageNumber p : before) EXPECT_TRUE(fx.mem->get_page(p).has_value());
  }
  ASSERT_EQ(yielded.size(), 260u);
  for (std::uint64_t i = 0; i < 260; ++i) {
    EXPECT_EQ(read_be64(yielded[i].key_bytes()), i);
    EXPECT_EQ(read_be64(yielded[i].value_bytes()), i * 3);
  }
  // Pages of earlier commits wait for the commit; this transaction's own
  // pages are free already.
  {
    std::lock_guard lock(fx.freed->mutex);
    for (const PageNumber p : fx.freed->pages) EXPECT_FALSE(fx.mem->uncommitted(p)) << p.debug();
    EXPECT_GT(fx.freed->pages.size(), freed_before);
  }
  fx.commit();
  // The guards are still alive here, yet the page count must be back at the level of an empty
  // tree.
  EXPECT_EQ(*fx.mem->count_allocated_pages(), fx.baseline_pages);
}

TEST(BtreeExtractTest, StoppingEarlyAndRejectedEntriesStay) {
  TreeFixture fx(512, U64);
  insert_range(fx, 0, 120);
  fx.commit();
  {
    const ByteString lo = be64(10);
    const ByteString hi = be64(100);
    // Only odd keys, and only the first five of them.
    auto ex = fx.tree.extract_from_if(KeyRange::between(as_bytes(lo), as_bytes(hi), false),
                                      [](Bytes key, Bytes) { return read_be64(key) % 2 == 1; });
    ASSERT_TRUE(ex.has_value());
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 5; ++i) {
      auto item = ex->next();
      ASSERT_TRUE(item.has_value() && item->has_value());
      got.push_back(read_be64((*item)->key_bytes()));
    }
    // The range starts at 10, but even keys are passed over without being yielded, so five calls
    // give 11 to 19.
    EXPECT_EQ(got, (std::vector<std::uint64_t>{11, 13, 15, 17, 19}));
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < 120; ++i) {
    // Only the five yielded keys are missing. The even keys in between were rejected, and the keys
    // from 20 on were never reached although the range runs to 99, which leaves 115 of 120.
    if (i < 11 || i > 19 || i % 2 == 0) expected.push_back(i);
  }
  EXPECT_EQ(keys_of(fx), expected);
  EXPECT_EQ(fx.tree.get_root()->length, expected.size());
  fx.commit();
  const TreeShape shape = check_tree(*fx.mem, fx.tree.get_root(), fx.tree.layout());
  EXPECT_EQ(*fx.mem->count_allocated_pages(), fx.baseline_pages + shape.base_pages);
}

TEST(BtreeExtractDeathTest, TreeIsLentWhileExtracting) {
  // The threadsafe style runs the test binary afresh for the child process instead of only
  // forking, so the child does not inherit a half-copied state from other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TreeFixture fx(4096, U64);
        insert_range(fx, 0, 3);
        auto ex = fx.tree.extract_from_if(KeyRange::all(), accept_all());
        (void)fx.tree.insert(as_bytes(be64(9)), as_bytes(be64(9)));
      },
      "extraction");
}

TEST(DirtyLeafVisitTest, VisitsOnlyThisTransactionsLeavesInKeyOrder) {
  TreeFixture fx(512, U64);
  std::vector<PageNumber> seen;
  const DirtyLeafVisitor collect = [&](page_store::PageMut page) -> tl::expected<void, StorageError> {
    EXPECT_EQ(page.memory()[0], LEAF);
    seen.push_back(page.get_page_number());
    return {};
  };
  // A tree without a root has nothing to visit, and that counts as success.
  ASSERT_TRUE(UntypedBtreeMut(std::nullopt, *fx.mem, nullptr, 8, std::nullopt).dirty_leaf_visitor(collect).has_value());
  insert_range(fx, 0, 150);
  fx.commit();
  ASSERT_TRUE(
      UntypedBtreeMut(fx.tree.get_root(), *fx.mem, nullptr, 8, std::nullopt).dirty_leaf_visitor(collect).has_value());
  // Every page was committed, so the walk has no leaf of this transaction to offer.
  EXPECT_TRUE(seen.empty());  // committed root: no visit

  // Change the first and the last key: two leaves become this transaction's.
  ASSERT_TRUE(fx.tree.insert(as_bytes(be64(0)), as_bytes(be64(1))).has_value());
  ASSERT_TRUE(fx.tree.insert(as_bytes(be64(149)), as_bytes(be64(1))).has_value());
  // Builds the expected list by a plain scan. Entries of one leaf follow each other, so comparing
  // with the last page seen is enough to list each leaf once.
  std::vector<PageNumber> dirty_leaves;
  auto it = fx.tree.range(KeyRange::all());
  std::optional<PageNumber> last;
  while (auto item = it->next()) {
    const PageNumber p = (*item)->page().get_page_number();
    if (p != last && fx.mem->uncommitted(p)) dirty_leaves.push_back(p);
    last = p;
  }
  it = tl::unexpected(StorageError::previous_io());  // release the scan's pages
  ASSERT_EQ(dirty_leaves.size(), 2u);
  ASSERT_TRUE(
      UntypedBtreeMut(fx.tree.get_root(), *fx.mem, nullptr, 8, std::nullopt).dirty_leaf_visitor(collect).has_value());
  // Nothing was collected by the two earlier walks, so this compares the leaves of the third walk
  // alone, including their order.
  EXPECT_EQ(seen, dirty_leaves);

  // A visitor error ends the walk.
  int calls = 0;
  auto failed = UntypedBtreeMut(fx.tree.get_root(), *fx.mem, nullptr, 8, std::nullopt)
                    .dirty_leaf_visitor([&](page_store::PageMut) {
                      ++calls;
                      return tl::expected<void, StorageError>(tl::unexpected(StorageError::corrupted("stop")));
                    });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "DB corrupted: stop");
  // Two leaves are still dirty, so a walk that carried on after the error would have made 2 calls.
  EXPECT_EQ(calls, 1);
}

// The least a key or value type needs here: a fixed width and a type name.
struct U64Type {
  static std::optional<std::size_t> fixed_width() { return 8; }
  static TypeName type_name() { return TypeName::internal("u64"); }
};

TEST(TableDefinitionWalksTest, VisitAndRelocateTheTablesTree) {
  TreeFixture fx(512, U64);
  auto def = InternalTableDefinition::create<U64Type, U64Type>(TableType::Normal, std::nullopt, 0);
  int calls = 0;
  const PageVisitor count = [&](const PagePath&) -> tl::expected<void, StorageError> {
    ++calls;
    return {};
  };
  ASSERT_TRUE(def.visit_all_pages(*fx.mem, count).has_value());
  EXPECT_EQ(calls, 0);

  insert_range(fx, 0, 60);
  ASSERT_TRUE(fx.tree.finalize_dirty_checksums().has_value());
  fx.commit();
  def.set_root(fx.tree.get_root());
  // Deliberately different from the 60 entries in the tree, so that relocation overwriting the
  // table's count with the tree's length would show.
  def.set_length(77);  // the table's own count, kept by relocation
  ASSERT_TRUE(def.visit_all_pages(*fx.mem, count).has_value());
  // The reachable pages form a set, so equal counts mean that no page was skipped or visited
  // twice.
  EXPECT_EQ(static_cast<std::size_t>(calls), fx.reachable_pages().size());

  const auto stored = def.as_bytes();
  auto ignore = PageTrackerPolicy::ignore();
  const PageNumber elsewhere = fx.mem->allocate(512, ignore)->get_page_number();
  // The map mentions only a page outside this tree, so there is nothing to move and the stored
  // bytes must stay identical.
  auto same = def.relocate_tree(*fx.mem, *fx.freed, {{elsewhere, elsewhere}});
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(def.as_bytes(), stored);

  const BtreeHeader old_root = *def.root();
  auto moved = def.relocate_tree(*fx.mem, *fx.freed, {{old_root.root, elsewhere}});
  ASSERT_TRUE(moved.has_value());
  ASSERT_TRUE(moved->changed);
  // Moving the root changes its page number and resets its checksum to the deferred marker, to be
  // computed later; the tree's length of 60 is carried over.
  const BtreeHeader expected{elsewhere, DEFERRED_CHECKSUM, old_root.length};
  EXPECT_EQ(moved->root, expected);
  EXPECT_EQ(def.root(), expected);
  EXPECT_EQ(def.length(), 77u);

  // A multimap table needs the multimap walks.
  auto multimap = InternalTableDefinition::create<U64Type, U64Type>(TableType::Multimap, old_root, 1);
  EXPECT_FALSE(multimap.visit_all_pages(*fx.mem, count).has_value());
}

}  // namespace
}  // namespace oskel::testing
