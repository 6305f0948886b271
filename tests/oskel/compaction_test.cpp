// Compaction: pages move towards the start of the file without changing
// what any table holds, later commits shorten the file, and compaction is
// refused while anything could still read the pages it would move.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "compaction_fixture.hpp"

namespace oskel::testing {
namespace {

TEST(CompactionTest, DeletingMostRowsThenCompactingKeepsEveryRowAndShrinksTheFile) {
  for (const bool format3 : {false, true}) {
    SCOPED_TRACE(format3 ? "format 3" : "format 2");
    DiskDb disk;
    disk.builder.file_format_v3 = format3;
    Rows rows;
    Sets sets;
    std::size_t thinned_len = 0;
    {
      auto db = disk.open();
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      // The value subtree lies above most rows, so it has to move down.
      rows = fill_then_thin(*db, 1000, 10, [&] { fill_sets(*db, 1500); });
      sets = read_sets(*db);
      ASSERT_EQ(rows.size(), 100U);
      ASSERT_EQ(sets[7].size(), 1500U);
      thinned_len = file_len(*disk.disk);

      auto compacted = db->compact();
      ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
      EXPECT_TRUE(*compacted);
      EXPECT_EQ(read_rows(*db), rows);
      EXPECT_EQ(read_sets(*db), sets);

      // A compact file stays as it is.
      auto again = db->compact();
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      EXPECT_FALSE(*again);

      put(*db, {{5000, "after"}});
      rows[5000] = "after";
      EXPECT_LT(file_len(*disk.disk), thinned_len / 2);

      // Nothing was lost from the allocator's view of the file either.
      auto clean = db->check_integrity();
      ASSERT_TRUE(clean.has_value()) << clean.error().to_string();
      EXPECT_TRUE(*clean);
    }
    const int repairs = disk.repair_calls;
    auto db = disk.open();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(disk.repair_calls, repairs);
    EXPECT_EQ(read_rows(*db), rows);
    EXPECT_EQ(read_sets(*db), sets);
  }
}

// Any transaction still alive, or anything opened from one, keeps
// compaction from starting (an open write transaction would otherwise make
// it wait for itself on the same thread), and compaction then begins no
// write transaction at all.
TEST(CompactionTest, RefusedWhileATransactionOrAnythingOpenedFromOneLives) {
  enum class Holder : std::uint8_t { Reader, TableOfDroppedReader, Writer };
  const std::pair<const char*, Holder> cases[] = {
      {"read transaction", Holder::Reader},
      {"table of a dropped read transaction", Holder::TableOfDroppedReader},
      {"write transaction", Holder::Writer},
  };
  for (const auto& [name, holder] : cases) {
    SCOPED_TRACE(name);
    DiskDb disk;
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    const Rows rows = fill_then_thin(*db, 200, 4);
    const auto next_id = [&] {
      auto txn = db->begin_write();
      EXPECT_TRUE(txn.has_value());
      const TransactionId id = txn->transaction_id();
      EXPECT_TRUE(txn->abort().has_value());
      return id;
    };
    TransactionId expected_next = 0;
    {
      std::optional<ReadTransaction> reader;
      std::optional<ReadOnlyTable<std::uint64_t, std::string>> table;
      std::optional<WriteTransaction> writer;
      if (holder == Holder::Writer) {
        auto begun = db->begin_write();
        ASSERT_TRUE(begun.has_value());
        writer.emplace(std::move(*begun));
        expected_next = writer->transaction_id() + 1;
      } else {
        expected_next = next_id() + 1;
        auto begun = db->begin_read();
        ASSERT_TRUE(begun.has_value());
        reader.emplace(std::move(*begun));
      }
      if (holder == Holder::TableOfDroppedReader) {
        auto opened = reader->open_table(VALUES);
        ASSERT_TRUE(opened.has_value());
        table.emplace(std::move(*opened));
        reader.reset();
      }
      auto refused = db->compact();
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), CompactionError::Kind::TransactionInProgress);
      EXPECT_EQ(refused.error().to_string(), "A transaction is still in progress. Operation cannot be performed.");
    }
    EXPECT_EQ(next_id(), expected_next);
    auto compacted = db->compact();
    ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
    EXPECT_TRUE(*compacted);
    EXPECT_EQ(read_rows(*db), rows);
  }
}

// A savepoint pins the pages compaction would move: a stored one until it is
// deleted, an ephemeral one while its handle lives. Each holds a read
// registration, so compaction stops at its first check.
TEST(CompactionTest, RefusedWhileASavepointExists) {
  for (const bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "persistent" : "ephemeral");
    DiskDb disk;
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    const Rows rows = fill_then_thin(*db, 200, 4);
    std::optional<Savepoint> ephemeral;
    SavepointId stored{};
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      if (persistent) {
        auto id = txn->persistent_savepoint();
        ASSERT_TRUE(id.has_value());
        stored = *id;
      } else {
        auto taken = txn->ephemeral_savepoint();
        ASSERT_TRUE(taken.has_value());
        ephemeral.emplace(std::move(*taken));
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    auto refused = db->compact();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CompactionError::Kind::TransactionInProgress);
    EXPECT_EQ(refused.error().to_string(), "A transaction is still in progress. Operation cannot be performed.");
    if (persistent) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      auto deleted = txn->delete_persistent_savepoint(stored);
      ASSERT_TRUE(deleted.has_value());
      EXPECT_TRUE(*deleted);
      ASSERT_TRUE(txn->commit().has_value());
    } else {
      ephemeral.reset();
    }
    auto compacted = db->compact();
    ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
    EXPECT_TRUE(*compacted);
    EXPECT_EQ(read_rows(*db), rows);
  }
}

// A non-durable commit keeps its parent snapshot pinned until the next
// durable commit; that pin is no reader, and the commits of compaction make
// the non-durable commit durable.
TEST(CompactionTest, APendingNonDurableCommitIsNoTransactionInProgress) {
  DiskDb disk;
  DiskDb after;
  Rows rows;
  {
    auto db = disk.open();
    ASSERT_TRUE(db.has_value());
    rows = fill_then_thin(*db, 400, 8);
    put(*db, {{9000, "not yet durable"}}, CommitDurability::NoSync);
    rows[9000] = "not yet durable";
    auto compacted = db->compact();
    ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
    EXPECT_TRUE(*compacted);
    EXPECT_EQ(read_rows(*db), rows);
    // Durable without the closing commit's help: a crash now keeps it.
    after.disk = std::make_shared<FaultDisk>(disk.disk->crash_image(CrashPolicy::DropUnsynced, 0));
  }
  auto db = after.open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(read_rows(*db), rows);
}

}  // namespace
}  // namespace oskel::testing
