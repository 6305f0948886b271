// Crash safety of compaction and of the format upgrade: neither changes what
// a table holds, so whatever a crash, a failed write or a failed sync at any
// point of them leaves, the file must reopen with exactly the rows it had
// before, pass the integrity check, and take a further commit that survives
// a reopen. An upgrade that reported success must stay done.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "compaction_fixture.hpp"

namespace oskel::testing {
namespace {

using db::Database;

enum class Operation : std::uint8_t { Compact, Upgrade };

tl::expected<Database, DatabaseError> open_on(const std::shared_ptr<FaultDisk>& disk, bool format3) {
  DiskDb opener;
  opener.disk = disk;
  opener.builder.file_format_v3 = format3;
  // Small regions, so that compaction can give whole regions back.
  opener.builder.region_size = 64 * 4096;
  return opener.open();
}

struct Base {
  std::vector<std::uint8_t> image;  // closed cleanly
  Rows rows;
  Sets sets;
};

//! A file whose rows were mostly removed again, so compaction has pages to
//! move (a value subtree among them) and, in format 2, the legacy freed tree
//! has records for the upgrade to release.
Base make_base(bool format3) {
  Base base;
  auto disk = std::make_shared<FaultDisk>();
  {
    auto db = open_on(disk, format3);
    EXPECT_TRUE(db.has_value());
    if (!db) return base;
    base.rows = fill_then_thin(*db, 400, 4, [&] { fill_sets(*db, 600); });
    base.sets = read_sets(*db);
  }
  base.image = disk->crash_image(CrashPolicy::DropUnsynced, 0);
  return base;
}

//! Opens the base image on `disk` and runs the operation; true when both
//! succeeded (an upgrade also converted the file).
bool run(const std::shared_ptr<FaultDisk>& disk, bool format3, Operation op) {
  auto db = open_on(disk, format3);
  if (!db) return false;
  if (op == Operation::Compact) return db->compact().has_value();
  auto upgraded = db->upgrade();
  return upgraded.has_value() && *upgraded;
}

//! What a reopen of `image` must show.
void check_reopen(std::vector<std::uint8_t> image, const Base& base, bool format3, bool upgraded,
                  const std::string& where) {
  SCOPED_TRACE(where);
  auto disk = std::make_shared<FaultDisk>(std::move(image));
  Rows expected = base.rows;
  {
    auto db = open_on(disk, format3);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_EQ(read_rows(*db), expected);
    ASSERT_EQ(read_sets(*db), base.sets);
    if (upgraded) {
      DiskDb reader;
      reader.disk = disk;
      EXPECT_EQ(reader.header().primary_slot().version, 3);
    }
    auto checked = db->check_integrity();
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked);
    put(*db, {{1000, row_value(1000, 5000)}});
    expected[1000] = row_value(1000, 5000);
  }
  auto again = open_on(disk, format3);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(read_rows(*again), expected) << "the commit after the crash did not survive a reopen";
}

// Format 3, the operation, and the shard: shard s of the crash sweep takes
// the crash points s, s + SHARDS, ... so each test stays short under the
// sanitizers.
class CompactUpgradeCrash : public ::testing::TestWithParam<std::tuple<std::tuple<bool, Operation>, int>> {};

constexpr std::int64_t CRASH_POINTS = 16;  // over all shards
constexpr int SHARDS = 2;

TEST_P(CompactUpgradeCrash, CrashAtEveryNthOperation) {
  const auto [format3, op] = std::get<0>(GetParam());
  const int shard = std::get<1>(GetParam());
  const Base base = make_base(format3);
  ASSERT_FALSE(base.image.empty());
  std::int64_t ops = 0;
  {
    auto disk = std::make_shared<FaultDisk>(base.image);
    ASSERT_TRUE(run(disk, format3, op));
    ops = disk->ops;
    check_reopen(disk->crash_image(CrashPolicy::DropUnsynced, 0), base, format3, op == Operation::Upgrade,
                 "undisturbed");
  }
  const std::int64_t stride = std::max<std::int64_t>(1, ops / CRASH_POINTS);
  for (std::int64_t n = stride / 2 + shard * stride; n < ops; n += stride * SHARDS) {
    auto disk = std::make_shared<FaultDisk>(base.image);
    disk->kind = FaultKind::Crash;
    disk->at = n;
    disk->tear = (n / stride) % 2 == 1;
    // A crash in the closing commit comes after a reported success.
    const bool upgraded = run(disk, format3, op) && op == Operation::Upgrade;
    const std::string where = "crash at operation " + std::to_string(n) + " of " + std::to_string(ops);
    check_reopen(disk->crash_image(CrashPolicy::DropUnsynced, 0), base, format3, upgraded, where + ", unsynced lost");
    const auto kept = (n / stride) % 3 == 0 ? CrashPolicy::KeepAll : CrashPolicy::KeepRandom;
    check_reopen(disk->crash_image(kept, static_cast<std::uint32_t>(n)), base, format3, upgraded,
                 where + (kept == CrashPolicy::KeepAll ? ", all kept" : ", partly kept"));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The process lives on after a failed write or sync, and the file left
// behind (with or without the writes the system kept) reopens intact.
TEST_P(CompactUpgradeCrash, FailedWriteOrSync) {
  const auto [format3, op] = std::get<0>(GetParam());
  const int shard = std::get<1>(GetParam());
  const Base base = make_base(format3);
  ASSERT_FALSE(base.image.empty());
  std::int64_t writes = 0;
  std::int64_t syncs = 0;
  {
    auto disk = std::make_shared<FaultDisk>(base.image);
    ASSERT_TRUE(run(disk, format3, op));
    writes = disk->writes;
    syncs = disk->syncs;
  }
  for (const FaultKind kind : {FaultKind::FailWrite, FaultKind::FailSync}) {
    const std::int64_t count = kind == FaultKind::FailWrite ? writes : syncs;
    const std::int64_t stride = std::max<std::int64_t>(1, count / (CRASH_POINTS / 2));
    for (std::int64_t n = stride / 2 + shard * stride; n < count; n += stride * SHARDS) {
      auto disk = std::make_shared<FaultDisk>(base.image);
      disk->kind = kind;
      disk->at = n;
      const bool upgraded = run(disk, format3, op) && op == Operation::Upgrade;
      const std::string where = (kind == FaultKind::FailWrite ? "failed write " : "failed sync ") + std::to_string(n);
      check_reopen(disk->crash_image(CrashPolicy::KeepAll, 0), base, format3, upgraded, where + ", all kept");
      check_reopen(disk->crash_image(CrashPolicy::DropUnsynced, 0), base, format3, upgraded, where + ", unsynced lost");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CompactUpgradeCrash,
                         ::testing::Combine(::testing::Values(std::make_tuple(false, Operation::Compact),
                                                              std::make_tuple(true, Operation::Compact),
                                                              std::make_tuple(false, Operation::Upgrade)),
                                            ::testing::Range(0, SHARDS)),
                         [](const auto& info) {
                           const auto& kind = std::get<0>(info.param);
                           return std::string(std::get<1>(kind) == Operation::Compact ? "Compact" : "Upgrade") +
                                  (std::get<0>(kind) ? "Format3" : "Format2") + "Shard" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace oskel::testing
