// Multimap tables through the database: a set large enough to live in a
// value subtree is committed, read back by a snapshot, and survives a crash,
// whose repair must walk the value subtrees to keep their pages allocated.

#include <gtest/gtest.h>

#include "database_fixture.hpp"

namespace oskel::testing {
namespace {

constexpr MultimapTableDefinition<std::uint64_t, std::uint64_t> SETS{"sets"};

// Values 0..n-1 under key 7 (a subtree once the set outgrows one page), and
// three values under key 8 (inline).
void fill(const db::Database& db, std::uint64_t n) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
  {
    auto table = txn->open_multimap_table(SETS);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    for (std::uint64_t v = n; v-- > 0;) ASSERT_TRUE(table->insert(7, v).has_value());
    for (std::uint64_t v : {30, 10, 20}) ASSERT_TRUE(table->insert(8, v).has_value());
  }
  auto committed = txn->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
}

std::vector<std::uint64_t> values_of(const db::Database& db, std::uint64_t key) {
  std::vector<std::uint64_t> out;
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value());
  if (!txn) return out;
  auto table = txn->open_multimap_table(SETS);
  EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().to_string());
  if (!table) return out;
  auto values = table->get(key);
  EXPECT_TRUE(values.has_value());
  if (!values) return out;
  while (auto item = values->next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item) break;
    out.push_back(*(*item)->value<Value<std::uint64_t>>());
  }
  return out;
}

std::vector<std::uint64_t> iota(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

TEST(DatabaseMultimapTest, SubtreeSetsCommitReadAndSurviveACrash) {
  constexpr std::uint64_t n = 3000;  // far past one page of inline values
  for (const bool format3 : {false, true}) {
    DiskDb disk;
    disk.builder.file_format_v3 = format3;
    std::vector<std::uint8_t> image;
    {
      auto db = disk.open();
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      fill(*db, n);
      EXPECT_EQ(values_of(*db, 7), iota(n));
      EXPECT_EQ(values_of(*db, 8), (std::vector<std::uint64_t>{10, 20, 30}));
      image = disk.disk->crash_image(CrashPolicy::DropUnsynced, 0);
      disk.fail_next_sync();  // no closing commit: the next open repairs
    }
    DiskDb crashed;
    crashed.builder.file_format_v3 = format3;
    crashed.disk = std::make_shared<FaultDisk>(image);
    auto db = crashed.open();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(crashed.repair_calls, 3) << format3;
    EXPECT_EQ(values_of(*db, 7), iota(n));
    // New pages after the repair must not land on the subtree's pages.
    fill(*db, 10);
    EXPECT_EQ(values_of(*db, 7), iota(n));
    EXPECT_EQ(values_of(*db, 8), (std::vector<std::uint64_t>{10, 20, 30}));
  }
}

}  // namespace
}  // namespace oskel::testing
