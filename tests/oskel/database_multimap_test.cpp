// Multimap tables through the database: a set large enough to live in a
// value subtree is committed, read back by a snapshot, and survives a crash,
// whose repair must walk the value subtrees to keep their pages allocated.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "database_fixture.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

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

//! Sets the value end offset of the second pair of every page that holds the
//! outer leaf of SETS (keys 7 and 8) past the page. Answers how many pages
//! it damaged, and restores them with `undo`.
std::size_t damage_outer_leaf(FaultDisk& disk, std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>& undo) {
  std::lock_guard lock(disk.mutex);
  auto& bytes = disk.current;
  const auto seven = Value<std::uint64_t>::as_bytes(7);
  const auto eight = Value<std::uint64_t>::as_bytes(8);
  std::size_t damaged = 0;
  for (std::size_t at = 0; at + 4096 <= bytes.size(); at += 4096) {
    // Leaf of two pairs: header, two value end offsets, then the two keys.
    if (bytes[at] != 1 || bytes[at + 2] != 2 || bytes[at + 3] != 0) continue;
    if (!std::equal(seven.begin(), seven.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 12))) continue;
    if (!std::equal(eight.begin(), eight.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 20))) continue;
    const std::size_t offset = at + 8;
    undo.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                        bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4)));
    tree_store::page_store::put_u32(bytes.data() + offset, 90000);
    ++damaged;
  }
  return damaged;
}

TEST(DatabaseMultimapTest, AFailedChangeOfASubtreeSetLeavesTheTransactionUnableToCommit) {
  // A change of a set held in a value subtree first rebuilds the subtree's
  // committed pages (the old ones go on the freed list), then stores the new
  // subtree root in the outer tree. When that second step failed without
  // failing the store (here: a damaged outer leaf), the transaction used to
  // commit anyway: the outer tree still named the old subtree, whose pages
  // were released and reused by later commits, corrupting the set.
  constexpr std::uint64_t n = 3000;
  struct Case {
    const char* name;
    std::function<tl::expected<bool, StorageError>(MultimapTable<std::uint64_t, std::uint64_t>&)> change;
  };
  const std::vector<Case> cases{
      {"insert", [](auto& t) { return t.insert(7, n + 5); }},
      {"remove", [](auto& t) { return t.remove(7, 5); }},
  };
  for (const Case& c : cases) {
    DiskDb disk;
    disk.builder.file_format_v3 = true;
    {
      auto db = disk.open();
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      fill(*db, n);
    }
    std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> undo;
    ASSERT_GE(damage_outer_leaf(*disk.disk, undo), 1u) << c.name;
    {
      auto db = disk.open();
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_multimap_table(SETS);
        ASSERT_TRUE(table.has_value()) << table.error().to_string();
        auto changed = c.change(*table);
        ASSERT_FALSE(changed.has_value()) << c.name;
        EXPECT_EQ(changed.error().kind(), StorageError::Kind::Corrupted) << c.name;
      }
      auto committed = txn->commit();
      ASSERT_FALSE(committed.has_value()) << c.name << ": the failed change was committed";
      EXPECT_NE(committed.error().to_string().find("lies outside the page"), std::string::npos)
          << c.name << ": " << committed.error().to_string();
    }
    {
      std::lock_guard lock(disk.disk->mutex);
      for (const auto& [offset, bytes] : undo) {
        std::copy(bytes.begin(), bytes.end(), disk.disk->current.begin() + static_cast<std::ptrdiff_t>(offset));
      }
    }
    // Commits after the refused one reuse released pages; the set's pages
    // must not be among them.
    auto db = disk.open();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    for (std::uint64_t round = 0; round < 3; ++round) {
      std::vector<std::pair<std::uint64_t, std::string>> pairs;
      for (std::uint64_t k = 0; k < 200; ++k) pairs.emplace_back(round * 1000 + k, std::string(100, 'r'));
      put(*db, pairs);
    }
    EXPECT_EQ(values_of(*db, 7), iota(n)) << c.name;
  }
}

}  // namespace
}  // namespace oskel::testing
