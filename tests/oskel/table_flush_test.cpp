// Staged table roots and the commit's flush; the system-table writes that
// open a table and write its root in one step; closing the write side.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "table_tree_fixture.hpp"

namespace oskel::testing {
namespace {

// Inserts the half-open range from up to but not including to, with the value equal to the key. A
// failed assertion returns from this helper and marks the test as failed, but the caller carries
// on.
void fill(BtreeMut& t, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; ++i) {
    ASSERT_TRUE(t.insert(as_bytes(be64(i)), as_bytes(be64(i))).has_value());
  }
}

// Gives no value when no normal table has this name. A storage error is not turned into an absent
// table: value() throws on it.
std::optional<InternalTableDefinition> stored(TablesFixture& fx, const std::string& name) {
  return fx.view().get_table_untyped(name, TableType::Normal).value();
}

TEST(TableFlushTest, StagedRootsReachTheDefinitionsWithRealChecksums) {
  TablesFixture fx(512);
  const auto r = fx.tables->get_or_create_table("t", TableType::Normal, U64_TABLE).value();
  BtreeMut t = fx.table(r, U64_TABLE);
  fill(t, 0, 10);
  // Staging takes the root and row count as they are now and does not follow the open tree. After
  // further inserts the table must be staged again, as happens below.
  fx.tables->stage_update_table_root("t", t.get_root(), 10);
  fill(t, 10, 80);
  fx.tables->stage_update_table_root("t", t.get_root(), 80);  // the second close wins
  fx.commit();
  auto def = stored(fx, "t");
  ASSERT_TRUE(def && def->root());
  EXPECT_EQ(def->length(), 80u);
  EXPECT_NE(def->root()->checksum, DEFERRED_CHECKSUM);
  // Finalising fills in the checksums without moving the root: the definition names the same page
  // as the tree that is still open.
  EXPECT_EQ(def->root()->root, t.get_root()->root);
  EXPECT_TRUE(RawBtree(def->root(), 8, 8, *fx.mem).verify_checksum().value());

  // Closed without changes: the definition is not rewritten.
  const auto before = fx.tables->get_root();
  // The staged root and length equal the stored ones, so the flush has nothing to write. The
  // unchanged root of the table tree proves it, since a rewritten definition would show up there.
  fx.tables->stage_update_table_root("t", def->root(), 80);
  ASSERT_TRUE(fx.tables->flush_table_root_updates().has_value());
  EXPECT_EQ(fx.tables->get_root(), before);

  // Emptied: no root and the staged length.
  BtreeMut again = fx.table(TableRoot{def->root(), 80}, U64_TABLE);
  for (std::uint64_t i = 0; i < 80; ++i) ASSERT_TRUE(again.remove(as_bytes(be64(i))).has_value());
  fx.tables->stage_update_table_root("t", again.get_root(), 0);
  fx.commit();
  def = stored(fx, "t");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->root(), std::nullopt);
  EXPECT_EQ(def->length(), 0u);
}

TEST(TableFlushTest, RenamedTableGetsItsFinalRootAtCommit) {
  TablesFixture fx(512);
  const auto r = fx.tables->get_or_create_table("old", TableType::Normal, U64_TABLE).value();
  fx.commit();
  BtreeMut t = fx.table(r, U64_TABLE);
  fill(t, 0, 40);
  fx.tables->stage_update_table_root("old", t.get_root(), 40);
  // The rename comes after the staging, so the staged root must move to the new name along with
  // the definition. Left under the old name, the 40 rows would not reach the table called new.
  ASSERT_TRUE(fx.tables->rename_table("old", "new", TableType::Normal).has_value());
  fx.commit();
  EXPECT_EQ(stored(fx, "old"), std::nullopt);
  const auto def = stored(fx, "new");
  ASSERT_TRUE(def && def->root());
  EXPECT_EQ(def->length(), 40u);
  EXPECT_TRUE(RawBtree(def->root(), 8, 8, *fx.mem).verify_checksum().value());
}

TEST(TableFlushTest, AFailedFlushStillEmptiesTheStagedRoots) {
  TablesFixture fx;
  ASSERT_TRUE(fx.tables->get_or_create_table("m", TableType::Multimap, BYTES_TABLE).has_value());
  BtreeMut t = fx.table(TableRoot{}, BYTES_TABLE);
  fill(t, 0, 2);
  // A multimap table cannot be finalised without the multimap walks.
  fx.tables->stage_update_table_root("m", t.get_root(), 2);
  // The flush fails, and the next line shows that the definition still has no root, so nothing of
  // the staged tree was recorded.
  EXPECT_FALSE(fx.tables->flush_table_root_updates().has_value());
  EXPECT_EQ(fx.tables->get_table_untyped("m", TableType::Multimap).value()->root(), std::nullopt);
  // Staged a second time so that the closing flush below has something to fail on.
  fx.tables->stage_update_table_root("m", t.get_root(), 2);
  // The tracker closes even when the flush fails.
  EXPECT_FALSE(fx.tables->flush_and_close().has_value());
  // The tracker's policy is shared state behind this mutex, so even a test takes the lock to look
  // at it.
  std::lock_guard lock(fx.allocated->mutex);
  EXPECT_EQ(fx.allocated->policy.state(), PageTrackerPolicy::State::Closed);
}

TEST(TableFlushTest, CloseHandsOutTheTransactionsPages) {
  TablesFixture fx;
  {
    // With the ignoring policy the closing result lists no pages, although creating the table
    // allocated some. The lock is released before the tables use the tracker again.
    std::lock_guard lock(fx.allocated->mutex);
    fx.allocated->policy = PageTrackerPolicy::ignore();
  }
  ASSERT_TRUE(fx.tables->get_or_create_table("t", TableType::Normal, U64_TABLE).has_value());
  auto closed = fx.tables->flush_and_close();
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->allocated.empty());
  EXPECT_EQ(closed->root, fx.tables->get_root());
  // Closing finalises the table tree as well, so the root handed out carries a computed checksum.
  EXPECT_NE(closed->root->checksum, DEFERRED_CHECKSUM);

  TablesFixture tracked;
  ASSERT_TRUE(tracked.tables->get_or_create_table("t", TableType::Normal, U64_TABLE).has_value());
  auto with_pages = tracked.tables->flush_and_close();
  ASSERT_TRUE(with_pages.has_value());
  // With the fixture's default policy the new root page of the table tree is itself among the
  // allocated pages.
  EXPECT_TRUE(with_pages->allocated.contains(with_pages->root->root));
}

TEST(TableFlushTest, SystemTableWrittenWithItsRootInOneStep) {
  TablesFixture fx(512);
  // Builds a callback that inserts a range of rows. The bounds are captured by value because the
  // callback outlives the call that made it, and the first failed insert ends it with that error.
  const auto write = [](std::uint64_t from, std::uint64_t to) {
    return [=](BtreeMut& t) -> tl::expected<void, StorageError> {
      for (std::uint64_t i = from; i < to; ++i) {
        auto r = t.insert(as_bytes(be64(i)), as_bytes(be64(i)));
        if (!r) return tl::unexpected(r.error());
      }
      return {};
    };
  };
  ASSERT_TRUE(fx.tables->create_table_and_flush_table_root("sys", U64_TABLE, write(0, 50)).has_value());
  // Opening also creates a table that does not exist yet, whereas the create form used above
  // requires that there is none.
  ASSERT_TRUE(fx.tables->open_table_and_flush_table_root("other", U64_TABLE, write(0, 3)).has_value());
  fx.commit();
  ASSERT_TRUE(fx.tables->open_table_and_flush_table_root("sys", U64_TABLE, write(50, 60)).has_value());
  // Read before the commit: the length of 60 and the valid checksum are in the definition already,
  // so the single step stages nothing for later.
  const auto def = fx.tables->get_table("sys", TableType::Normal, U64_TABLE).value();
  ASSERT_TRUE(def && def->root());
  EXPECT_EQ(def->length(), 60u);
  // The row count is stored twice, in the definition and in the tree's own header, and the two
  // must agree.
  EXPECT_EQ(def->root()->length, 60u);
  EXPECT_TRUE(RawBtree(def->root(), 8, 8, *fx.mem).verify_checksum().value());
  EXPECT_EQ(fx.tables->get_table("other", TableType::Normal, U64_TABLE).value()->length(), 3u);
  fx.commit();
  EXPECT_EQ(stored(fx, "sys")->length(), 60u);
}

TEST(TableFlushDeathTest, CallingOrderIsEnforced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto nothing = [](BtreeMut&) -> tl::expected<void, StorageError> { return {}; };
  // The create form aborts when the name is taken, so the second call for the same table dies.
  EXPECT_DEATH(
      {
        TablesFixture fx;
        (void)fx.tables->create_table_and_flush_table_root("a", U64_TABLE, nothing);
        (void)fx.tables->create_table_and_flush_table_root("a", U64_TABLE, nothing);
      },
      "is_none");
  // The one-step write refuses to run while roots are staged, even if, as here, the staged one
  // belongs to the same table.
  EXPECT_DEATH(
      {
        TablesFixture fx;
        (void)fx.tables->get_or_create_table("a", TableType::Normal, U64_TABLE);
        fx.tables->stage_update_table_root("a", std::nullopt, 0);
        (void)fx.tables->open_table_and_flush_table_root("a", U64_TABLE, nothing);
      },
      "pending_table_updates.is_empty");
  // Either way of closing ends the page tracker's use, so a second close aborts, including the
  // variant that discards staged roots.
  EXPECT_DEATH(
      {
        TablesFixture fx;
        (void)fx.tables->flush_and_close();
        fx.tables->clear_root_updates_and_close();
      },
      "Page tracker is closed");
  // Destroying the tables without closing them first aborts as well. An owner must therefore call
  // one of the two closing functions, also when the work is given up.
  EXPECT_DEATH(
      {
        TablesFixture fx;
        (void)fx.tables->get_or_create_table("a", TableType::Normal, U64_TABLE);
        fx.tables.reset();
      },
      "allocated_pages.lock");
}

}  // namespace
}  // namespace oskel::testing
