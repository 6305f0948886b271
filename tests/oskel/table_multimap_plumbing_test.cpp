// Multimap tables reach their walks through the walks object the table of
// tables is given. A stand-in that treats the outer tree as a plain tree
// (and counts its calls) shows each operation takes that road.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "table_tree_fixture.hpp"

namespace oskel::testing {
namespace {

// Counts calls by operation and forwards to the plain tree functions. That is enough because the
// test stores ordinary pairs in the multimap's outer tree, so there are no subtrees to walk.
// Values are treated as variable in width whatever width is passed in.
class PlainTreeWalks : public MultimapTreeWalks {
 public:
  // Mutable because the overrides are const, yet each has to record its call.
  mutable std::map<std::string, int> calls;

  tl::expected<void, StorageError> visit_all_pages(const std::optional<BtreeHeader>& root, TransactionalMemory& mem,
                                                   std::optional<std::size_t> key_width,
                                                   std::optional<std::size_t> /*value_width*/,
                                                   const PageVisitor& visitor) const override {
    ++calls["visit"];
    return tree_store::UntypedBtree(root, mem, key_width, std::nullopt).visit_all_pages(visitor);
  }
  tl::expected<BtreeHeader, StorageError> relocate_subtrees(const BtreeHeader& root, std::optional<std::size_t>,
                                                            std::optional<std::size_t>, TransactionalMemory&,
                                                            FreedPages&, const RelocationMap&) const override {
    ++calls["relocate"];
    // Returning the root unchanged reports that nothing moved, so the table keeps its place.
    return root;
  }
  tl::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
      const std::optional<BtreeHeader>& root, std::optional<std::size_t> key_width, std::optional<std::size_t>,
      TransactionalMemory& mem) const override {
    ++calls["finalize"];
    return UntypedBtreeMut(root, mem, nullptr, key_width, std::nullopt).finalize_dirty_checksums();
  }
  tl::expected<bool, StorageError> verify_tree_and_subtree_checksums(const std::optional<BtreeHeader>& root,
                                                                     std::optional<std::size_t> key_width,
                                                                     std::optional<std::size_t>,
                                                                     TransactionalMemory& mem) const override {
    ++calls["verify"];
    return RawBtree(root, key_width, std::nullopt, mem).verify_checksum();
  }
  tl::expected<TreeStats, StorageError> stats(PageNumber root, TransactionalMemory& mem,
                                              std::optional<std::size_t> key_width,
                                              std::optional<std::size_t>) const override {
    ++calls["stats"];
    return btree_stats(root, mem, key_width, std::nullopt);
  }
};

TEST(TableMultimapPlumbingTest, EveryWalkOfAMultimapTableGoesThroughTheWalks) {
  TablesFixture fx(512);
  auto walks = std::make_shared<PlainTreeWalks>();
  // The fixture opened its table of tables without walks, so it is replaced by one that holds them
  // before any table is created.
  fx.tables.reset();
  fx.tables.emplace(std::nullopt, nullptr, fx.mem, fx.freed, fx.allocated, walks);

  const auto r = fx.tables->get_or_create_table("m", TableType::Multimap, BYTES_TABLE).value();
  BtreeMut outer(r.root, nullptr, fx.mem, fx.freed, fx.allocated, TreeLayout{});
  for (std::uint64_t i = 0; i < 60; ++i) ASSERT_TRUE(outer.insert(as_bytes(be64(i)), as_bytes(be64(i))).has_value());
  fx.tables->stage_update_table_root("m", outer.get_root(), 60);
  // Closed by hand instead of through the fixture's commit, which would reopen the tables with the
  // fixture's own, unset walks.
  auto closed = fx.tables->flush_and_close();
  ASSERT_TRUE(closed.has_value());
  // One changed multimap table gives exactly one call during the flush.
  EXPECT_EQ(walks->calls["finalize"], 1);
  ASSERT_TRUE(fx.mem->commit(closed->root, std::nullopt, std::nullopt, ++fx.transaction, true, false).has_value());
  // The flush closed the old tracker, so the reopened tables need a new one that is still
  // tracking.
  fx.allocated = std::make_shared<AllocatedPages>(PageTrackerPolicy::new_tracking());
  fx.tables.reset();
  fx.tables.emplace(closed->root, nullptr, fx.mem, fx.freed, fx.allocated, walks);

  EXPECT_TRUE(fx.tables->verify_checksums().value());
  EXPECT_EQ(walks->calls["verify"], 1);
  EXPECT_EQ(fx.tables->stats().value().stored_pair_bytes, 60u * 16);
  EXPECT_EQ(walks->calls["stats"], 1);
  HighestPages highest;
  ASSERT_TRUE(fx.tables->highest_index_pages(3, highest).has_value());
  // Even an empty relocation map must pass the table's root to the walks.
  ASSERT_TRUE(fx.tables->relocate_tables({}).has_value());
  EXPECT_EQ(walks->calls["relocate"], 1);
  // Earlier operations may have used the visit as well, so the deletion is measured against this
  // count.
  const int visits = walks->calls["visit"];
  std::size_t listed = 0;
  {
    // The lock ends with this block, before delete_table adds to the same list.
    std::lock_guard lock(fx.freed->mutex);
    listed = fx.freed->pages.size();
  }
  EXPECT_TRUE(fx.tables->delete_table("m", TableType::Multimap).value());
  EXPECT_EQ(walks->calls["visit"], visits + 1);
  std::lock_guard lock(fx.freed->mutex);
  // 960 bytes of pairs need at least two 512-byte leaves and a branch above them, so deletion must
  // list more than two pages.
  EXPECT_GT(fx.freed->pages.size(), listed + 2);
}

}  // namespace
}  // namespace oskel::testing
