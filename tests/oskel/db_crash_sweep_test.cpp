// Crash safety of whole transactions: a random script of write transactions
// (puts and removes of one table, committed at every durability, some
// aborted, some taking a savepoint or restoring the one held, with clean
// closes in between) runs against a std::map model over
// a disk that fails or crashes at one chosen write, sync or length change.
// The file left behind must reopen at exactly the last durable commit (or
// the commit being made, when all of it landed), hold the model's contents
// of that commit, and take a further commit that survives a reopen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fault_injection_backend.hpp"
#include "oskel/db/database.hpp"

namespace oskel::testing {
namespace {

using db::Database;

using Contents = std::map<std::uint64_t, std::vector<std::uint8_t>>;

constexpr TableDefinition<std::uint64_t, Bytes> DATA{"data"};


//! Opens (or creates) a database on `disk`; small regions, so that the
//! script makes the file grow.
tl::expected<Database, DatabaseError> open_db(const std::shared_ptr<FaultDisk>& disk, bool format3) {
  const db::Builder defaults;
  return Database::new_database(std::make_unique<FaultInjectionBackend>(disk), true, defaults.page_size, 64 * 4096,
                                defaults.read_cache_size_bytes, defaults.write_cache_size_bytes,
                                defaults.repair_callback, format3);
}

struct Change {
  std::uint64_t key = 0;
  std::optional<std::vector<std::uint8_t>> value;  // nothing: remove
};

struct Txn {
  std::vector<Change> changes;
  CommitDurability durability = CommitDurability::Sync;
  bool abort = false;
  bool reopen_after = false;  // a clean close and reopen follows
  bool savepoint = false;     // takes a savepoint first (replacing the one held)
  bool restore = false;       // restores the savepoint held, if any, first
  bool release = false;       // lets go of the savepoint held afterwards
};

//! The savepoint a script holds and the contents it captured.
struct Held {
  std::optional<Savepoint> savepoint;
  Contents contents;
};

//! With `savepoints`, a shorter script that also takes savepoints and
//! restores each one twice before letting go of it.
std::vector<Txn> make_script(std::uint32_t seed, bool savepoints = false) {
  std::mt19937 rng(seed);
  std::vector<Txn> script;
  const int length = savepoints ? 16 : 24;
  for (int t = 0; t < length; ++t) {
    Txn txn;
    const int changes = 1 + static_cast<int>(rng() % 10);
    for (int c = 0; c < changes; ++c) {
      Change change;
      change.key = rng() % 96;
      if (rng() % 5 != 0) {
        // Mostly small values, some of several pages.
        const std::size_t length = rng() % 8 == 0 ? 3000 + rng() % 9000 : 1 + rng() % 400;
        std::vector<std::uint8_t> value(length);
        for (auto& b : value) b = static_cast<std::uint8_t>(rng());
        change.value = std::move(value);
      }
      txn.changes.push_back(std::move(change));
    }
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: txn.durability = CommitDurability::NoSync; break;
      case 3: txn.durability = CommitDurability::SyncTwoPhase; break;
      case 4: txn.durability = CommitDurability::DeferredSync; break;
      default: txn.durability = CommitDurability::Sync; break;
    }
    txn.abort = rng() % 10 == 0;
    txn.reopen_after = t % 9 == 8;
    // A savepoint, later commits, then two restores of it, between reopens.
    txn.savepoint = savepoints && t % 8 == 1;
    txn.restore = savepoints && (t % 8 == 4 || t % 8 == 5);
    txn.release = savepoints && t % 8 == 5;
    script.push_back(std::move(txn));
  }
  return script;
}

//! The table's contents in a read transaction of `database`; an absent table
//! reads as empty.
tl::expected<Contents, std::string> read_contents(const Database& database) {
  auto read = database.begin_read();
  if (!read) return tl::unexpected(read.error().to_string());
  auto table = read->open_table(DATA);
  if (!table) {
    if (table.error().kind() == TableError::Kind::TableDoesNotExist) return Contents{};
    return tl::unexpected(table.error().to_string());
  }
  auto range = table->range_all();
  if (!range) return tl::unexpected(range.error().to_string());
  Contents out;
  while (auto item = range->next()) {
    if (!*item) return tl::unexpected(item->error().to_string());
    auto key = (*item)->first.value<Value<std::uint64_t>>();
    if (!key) return tl::unexpected(key.error().to_string());
    const auto bytes = (*item)->second.bytes();
    out[*key] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  return out;
}

//! Runs one write transaction of the script; false on the first failure.
//! A savepoint it takes replaces the one in `held`.
bool apply(const Database& database, const Txn& txn, Held& held, const Contents& latest) {
  auto write = database.begin_write();
  if (!write) return false;
  if (txn.savepoint) {
    auto taken = write->ephemeral_savepoint();
    if (!taken) return false;
    held.savepoint.reset();
    held.savepoint.emplace(std::move(*taken));
    held.contents = latest;
  } else if (txn.restore && held.savepoint) {
    if (!write->restore_savepoint(*held.savepoint)) return false;
  }
  {
    auto table = write->open_table(DATA);
    if (!table) return false;
    for (const Change& change : txn.changes) {
      if (change.value) {
        if (!table->insert(change.key, Bytes(*change.value))) return false;
      } else if (!table->remove(change.key)) {
        return false;
      }
    }
  }
  if (txn.abort) return std::move(*write).abort().has_value();
  if (!write->set_durability(txn.durability)) return false;
  return std::move(*write).commit().has_value();
}

struct RunResult {
  bool initialized = false;          // the new database's creation returned
  Contents acked;                    // last durable commit that reported success
  std::optional<Contents> inflight;  // a durable commit (or close) that failed
  //! After a failed write or sync the process lives on, and a closing commit
  //! may still make the latest commit durable; never after a crash.
  std::optional<Contents> closed;
  bool failed = false;
  int restores = 0;  // committed restores
};

RunResult run_script(const std::shared_ptr<FaultDisk>& disk, const std::vector<Txn>& script, bool format3) {
  RunResult result;
  std::optional<Database> opened;
  if (auto first = open_db(disk, format3)) {
    opened.emplace(std::move(*first));
  } else {
    result.failed = true;
    return result;
  }
  result.initialized = true;
  Contents latest;  // the latest commit, durable or not
  Held held;
  for (const Txn& txn : script) {
    Contents next = txn.restore && !txn.savepoint && held.savepoint ? held.contents : latest;
    for (const Change& change : txn.changes) {
      if (change.value) {
        next[change.key] = *change.value;
      } else {
        next.erase(change.key);
      }
    }
    if (!apply(*opened, txn, held, latest)) {
      result.failed = true;
      if (!txn.abort && txn.durability != CommitDurability::NoSync) result.inflight = next;
      if (disk->kind != FaultKind::Crash) result.closed = latest;
      return result;
    }
    const bool restored = txn.restore && !txn.savepoint && held.savepoint;
    if (txn.release) held.savepoint.reset();
    if (txn.abort) continue;
    if (restored) ++result.restores;
    latest = std::move(next);
    if (txn.durability != CommitDurability::NoSync) result.acked = latest;
    if (txn.reopen_after) {
      // The closing commit makes the latest commit durable, if it gets
      // through; it reports nothing, so the reopen tells. Ephemeral
      // savepoints end with the database.
      result.inflight = latest;
      held.savepoint.reset();
      opened.reset();
      auto reopened = open_db(disk, format3);
      if (!reopened) {
        result.failed = true;
        return result;
      }
      opened.emplace(std::move(*reopened));
      auto contents = read_contents(*opened);
      if (!contents || (*contents != result.acked && *contents != latest)) {
        ADD_FAILURE() << "a clean close and reopen lost commits";
        result.failed = true;
        return result;
      }
      latest = *contents;
      result.acked = latest;
      result.inflight.reset();
    }
  }
  result.inflight = latest;  // the final close
  return result;
}

//! Reopens the image a run left and checks it against the run.
void check_reopen(std::vector<std::uint8_t> image, const RunResult& run, bool format3, const std::string& where) {
  SCOPED_TRACE(where);
  auto disk = std::make_shared<FaultDisk>(std::move(image));
  Contents expected;
  {
    auto opened = open_db(disk, format3);
    if (!run.initialized && !opened) return;  // creation was cut short: refused cleanly
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto contents = read_contents(*opened);
    ASSERT_TRUE(contents.has_value()) << contents.error();
    const bool is_acked = *contents == run.acked;
    const bool is_inflight = run.inflight && *contents == *run.inflight;
    const bool is_closed = run.closed && *contents == *run.closed;
    ASSERT_TRUE(is_acked || is_inflight || is_closed) << "reopened with " << contents->size() << " keys; last durable commit "
                                         << run.acked.size() << " keys";
    // The file takes a further commit.
    expected = *contents;
    Txn more;
    more.changes.push_back({1000, std::vector<std::uint8_t>(5000, 0xab)});
    if (!expected.empty()) more.changes.push_back({expected.begin()->first, std::nullopt});
    Held none;
    ASSERT_TRUE(apply(*opened, more, none, expected));
    expected[1000] = std::vector<std::uint8_t>(5000, 0xab);
    if (more.changes.size() > 1) expected.erase(more.changes[1].key);
  }
  auto again = open_db(disk, format3);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  auto contents = read_contents(*again);
  ASSERT_TRUE(contents.has_value()) << contents.error();
  EXPECT_TRUE(*contents == expected) << "the commit after the crash did not survive a reopen";
}

//! Counts the operations of an undisturbed run.
std::tuple<std::int64_t, std::int64_t, std::int64_t> count_ops(const std::vector<Txn>& script, bool format3) {
  auto disk = std::make_shared<FaultDisk>();
  const RunResult run = run_script(disk, script, format3);
  EXPECT_FALSE(run.failed);
  const bool restores = std::ranges::any_of(script, [](const Txn& txn) { return txn.restore; });
  EXPECT_TRUE(!restores || run.restores >= 2) << "the script restores too little";
  // An undisturbed run ends with everything durable.
  check_reopen(disk->crash_image(CrashPolicy::DropUnsynced, 0), run, format3, "undisturbed");
  return {disk->writes, disk->syncs, disk->ops};
}

// Each shard takes faults n = shard, shard + STRIDE * SHARDS, ...: a crash
// at every STRIDE-th operation over all shards, bounded for the sanitizers.
constexpr int SHARDS = 4;
constexpr std::int64_t CRASH_POINTS = 160;  // per format, over all shards

class DbCrashSweep : public ::testing::TestWithParam<std::tuple<bool, int>> {};

//! Crashes the script's run at every `stride * SHARDS`-th operation from
//! `shard * stride` and reopens what each crash leaves.
void crash_sweep(const std::vector<Txn>& script, bool format3, int shard, std::int64_t points) {
  const auto [writes, syncs, ops] = count_ops(script, format3);
  ASSERT_GT(syncs, 10);
  const std::int64_t stride = std::max<std::int64_t>(1, ops / points);
  for (std::int64_t n = shard * stride; n < ops; n += stride * SHARDS) {
    auto disk = std::make_shared<FaultDisk>();
    disk->kind = FaultKind::Crash;
    disk->at = n;
    disk->tear = (n / stride) % 2 == 1;
    const RunResult run = run_script(disk, script, format3);
    const std::string where = "crash at operation " + std::to_string(n) + " of " + std::to_string(ops);
    check_reopen(disk->crash_image(CrashPolicy::DropUnsynced, 0), run, format3, where + ", unsynced lost");
    if ((n / stride) % 3 == 0) {
      check_reopen(disk->crash_image(CrashPolicy::KeepAll, 0), run, format3, where + ", all kept");
    } else {
      check_reopen(disk->crash_image(CrashPolicy::KeepRandom, static_cast<std::uint32_t>(n)), run, format3,
                   where + ", partly kept");
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST_P(DbCrashSweep, CrashAtEveryNthOperation) {
  const auto [format3, shard] = GetParam();
  crash_sweep(make_script(format3 ? 7 : 3), format3, shard, CRASH_POINTS);
}

// Restores roll back user tables while the system tables move on: a crash
// anywhere in them leaves the last durable commit as well.
TEST_P(DbCrashSweep, CrashAroundSavepointsAndRestores) {
  const auto [format3, shard] = GetParam();
  crash_sweep(make_script(format3 ? 13 : 17, true), format3, shard, CRASH_POINTS / 4);
}

TEST_P(DbCrashSweep, FailedWriteOrSyncThenCrash) {
  const auto [format3, shard] = GetParam();
  const auto script = make_script(format3 ? 11 : 5);
  const auto [writes, syncs, ops] = count_ops(script, format3);
  for (const FaultKind kind : {FaultKind::FailWrite, FaultKind::FailSync}) {
    const std::int64_t count = kind == FaultKind::FailWrite ? writes : syncs;
    const std::int64_t stride = std::max<std::int64_t>(1, count / (CRASH_POINTS / 2));
    for (std::int64_t n = shard * stride; n < count; n += stride * SHARDS) {
      auto disk = std::make_shared<FaultDisk>();
      disk->kind = kind;
      disk->at = n;
      const RunResult run = run_script(disk, script, format3);
      const std::string where = (kind == FaultKind::FailWrite ? "failed write " : "failed sync ") + std::to_string(n);
      // The process lives on (the system keeps its writes) or the power fails.
      check_reopen(disk->crash_image(CrashPolicy::KeepAll, 0), run, format3, where + ", all kept");
      check_reopen(disk->crash_image(CrashPolicy::DropUnsynced, 0), run, format3, where + ", unsynced lost");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DbCrashSweep, ::testing::Combine(::testing::Bool(), ::testing::Range(0, SHARDS)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Format3" : "Format2") + "Shard" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace oskel::testing
