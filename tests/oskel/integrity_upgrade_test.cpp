// The integrity check (a full repair compared with the state in use) and the
// conversion of a format-2 file to format 3.

#include <gtest/gtest.h>

#include <algorithm>

#include "compaction_fixture.hpp"

namespace oskel::testing {
namespace {

using tree_store::page_store::PageNumber;

//! The root page of VALUES in the latest commit.
PageNumber values_root(const db::Database& db) {
  auto reader = db.begin_read();
  EXPECT_TRUE(reader.has_value());
  auto def = reader->table_tree().get_table(std::string(VALUES.name), tree_store::TableType::Normal,
                                            TableDefinition<std::uint64_t, std::string>::types());
  EXPECT_TRUE(def.has_value() && def->has_value());
  return (*def)->root()->root;
}

//! Flips a byte of `text` inside `page` on the disk, synced bytes included,
//! so the page no longer matches its checksum.
void damage(const db::Database& db, FaultDisk& disk, PageNumber page, const std::string& text) {
  auto reader = db.begin_read();
  ASSERT_TRUE(reader.has_value());
  const auto layout = reader->mem()->header_snapshot().layout().full_region_layout();
  const std::uint64_t page_size = reader->mem()->get_page_size();
  const auto [start, end] =
      page.address_range(page_size, layout.len(), std::uint64_t{layout.header_pages()} * page_size);
  std::lock_guard lock(disk.mutex);
  for (auto* bytes : {&disk.current, &disk.durable}) {
    ASSERT_LE(end, bytes->size());
    const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(start);
    const auto found = std::search(first, bytes->begin() + static_cast<std::ptrdiff_t>(end), text.begin(), text.end());
    ASSERT_NE(found, bytes->begin() + static_cast<std::ptrdiff_t>(end)) << "the page does not hold " << text;
    *found ^= 0x5A;
  }
}

TEST(IntegrityTest, ACleanFileChecksTrueAndCommitsNothing) {
  for (const bool format3 : {false, true}) {
    SCOPED_TRACE(format3 ? "format 3" : "format 2");
    DiskDb disk;
    disk.builder.file_format_v3 = format3;
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    const Rows rows = fill_then_thin(*db, 600, 3);
    const TransactionId last = last_committed(*db);

    auto checked = db->check_integrity();
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked);
    EXPECT_EQ(last_committed(*db), last);
    EXPECT_EQ(read_rows(*db), rows);
    // The database stays writable.
    put(*db, {{7000, "after the check"}});
    EXPECT_EQ(get(*db, 7000), "after the check");
  }
}

// A damaged leaf of the latest commit: after a single-phase commit the
// repair goes back to the previous commit and the check commits that; after
// a two-phase commit the damage is corruption, and the store refuses to
// commit anything until it is reopened.
TEST(IntegrityTest, ADamagedLatestCommitIsRepairedOrReported) {
  struct Case {
    const char* name;
    CommitDurability durability;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"single-phase", CommitDurability::Sync, std::nullopt},
      {"two-phase", CommitDurability::SyncTwoPhase, "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskDb disk;
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    put(*db, {{1, "first value"}});
    const TransactionId first = last_committed(*db);
    put(*db, {{1, "second value"}}, c.durability);
    damage(*db, *disk.disk, values_root(*db), "second value");

    auto checked = db->check_integrity();
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().to_string(), *c.error);
      auto refused = db->begin_write();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().storage().kind(), StorageError::Kind::PreviousIo);
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_FALSE(*checked);
    // One past the commit the repair went back to.
    EXPECT_EQ(last_committed(*db), first + 1);
    EXPECT_EQ(get(*db, 1), "first value");
    // The repaired state is whole: checked again it needs nothing, and it
    // takes further commits.
    auto again = db->check_integrity();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(*again);
    put(*db, {{2, "two"}});
    EXPECT_EQ(read_rows(*db), (Rows{{1, "first value"}, {2, "two"}}));
  }
}

// The check rereads the file, where a non-durable commit is not named yet:
// the commit must survive the check (and a crash after it).
TEST(IntegrityTest, APendingNonDurableCommitSurvivesTheCheck) {
  DiskDb disk;
  DiskDb after;
  {
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    put(*db, {{1, "durable"}});
    put(*db, {{2, "not yet durable"}}, CommitDurability::NoSync);
    auto checked = db->check_integrity();
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked);
    EXPECT_EQ(read_rows(*db), (Rows{{1, "durable"}, {2, "not yet durable"}}));
    after.disk = std::make_shared<FaultDisk>(disk.disk->crash_image(CrashPolicy::DropUnsynced, 0));
  }
  auto db = after.open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(read_rows(*db), (Rows{{1, "durable"}, {2, "not yet durable"}}));
}

TEST(IntegrityTest, RefusedWhileAReaderSharesTheDatabase) {
  DiskDb disk;
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  put(*db, {{1, "one"}});
  {
    auto reader = db->begin_read();
    ASSERT_TRUE(reader.has_value());
    auto refused = db->check_integrity();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "I/O error: the database is in use by a transaction, table or savepoint; the check needs it alone");
    EXPECT_EQ(get(*reader, 1), "one");
  }
  auto checked = db->check_integrity();
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  EXPECT_TRUE(*checked);
}

// After a failed commit nothing may write over the file: each operation
// that needs the database to itself reports the latched failure.
TEST(IntegrityTest, EveryExclusiveOperationReportsALatchedFailure) {
  DiskDb disk;
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  put(*db, {{1, "one"}});
  disk.fail_next_sync();
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.has_value());
  ASSERT_FALSE(txn->commit().has_value());

  const std::string previous_io = "Previous I/O error occurred. Please close and re-open the database.";
  auto checked = db->check_integrity();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().to_string(), previous_io);
  auto compacted = db->compact();
  ASSERT_FALSE(compacted.has_value());
  EXPECT_EQ(compacted.error().kind(), CompactionError::Kind::Storage);
  EXPECT_EQ(compacted.error().to_string(), previous_io);
  auto upgraded = db->upgrade();
  ASSERT_FALSE(upgraded.has_value());
  EXPECT_EQ(upgraded.error().kind(), UpgradeError::Kind::Storage);
  EXPECT_EQ(upgraded.error().to_string(), previous_io);
  EXPECT_EQ(get(*db, 1), "one");
}

TEST(UpgradeTest, AFormat2FileBecomesFormat3ForGood) {
  DiskDb disk;
  Rows rows;
  {
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    // Pages freed by the thinning still wait in the legacy freed tree.
    rows = fill_then_thin(*db, 600, 5);
    ASSERT_EQ(disk.header().primary_slot().version, 2);

    auto upgraded = db->upgrade();
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().to_string();
    EXPECT_TRUE(*upgraded);
    const TransactionId last = last_committed(*db);
    auto again = db->upgrade();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_FALSE(*again);
    EXPECT_EQ(last_committed(*db), last);

    // Both commit slots carry the new version on the disk already.
    const auto synced = disk.header(true);
    EXPECT_EQ(synced.primary_slot().version, 3);
    EXPECT_EQ(synced.secondary_slot().version, 3);
    EXPECT_EQ(read_rows(*db), rows);
    put(*db, {{9000, "in format 3"}});
    rows[9000] = "in format 3";
  }
  // The builder's default for new files does not matter for an existing one.
  auto db = disk.open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(disk.header().primary_slot().version, 3);
  EXPECT_EQ(read_rows(*db), rows);
  auto checked = db->check_integrity();
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  EXPECT_TRUE(*checked);
  auto upgraded = db->upgrade();
  ASSERT_TRUE(upgraded.has_value());
  EXPECT_FALSE(*upgraded);
}

// Readers refuse the upgrade, also one begun before a commit that is not
// durable yet; the pin that such a commit keeps on its parent alone does not.
TEST(UpgradeTest, RefusedWhileAReadTransactionLives) {
  struct Case {
    const char* name;
    bool reader;
    bool non_durable_after_reader;
  };
  const Case cases[] = {
      {"a reader", true, false},
      {"a reader begun before a non-durable commit", true, true},
      {"only a non-durable commit", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskDb disk;
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    put(*db, {{1, "one"}});
    std::optional<ReadTransaction> reader;
    if (c.reader) {
      auto begun = db->begin_read();
      ASSERT_TRUE(begun.has_value());
      reader.emplace(std::move(*begun));
    }
    if (c.non_durable_after_reader) put(*db, {{2, "two"}}, CommitDurability::NoSync);

    auto upgraded = db->upgrade();
    if (c.reader) {
      ASSERT_FALSE(upgraded.has_value());
      EXPECT_EQ(upgraded.error().kind(), UpgradeError::Kind::TransactionInProgress);
      EXPECT_EQ(upgraded.error().to_string(), "A transaction is still in progress. Operation cannot be performed.");
      EXPECT_EQ(disk.header().primary_slot().version, 2);
      EXPECT_EQ(get(*reader, 1), "one");
      reader.reset();
      upgraded = db->upgrade();
    }
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().to_string();
    EXPECT_TRUE(*upgraded);
    EXPECT_EQ(get(*db, 2), c.non_durable_after_reader ? std::optional<std::string>("two") : std::nullopt);
  }
}

}  // namespace
}  // namespace oskel::testing
