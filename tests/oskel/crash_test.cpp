// Crash safety of the page store: a scripted run of commits is interrupted at
// every write, sync and length change in turn, in several ways, and the file
// left behind must reopen at exactly the last durable commit (or the one that
// was being made, when its writes all landed), with allocators that hold
// exactly that commit's pages, and must go on working. A run interrupted
// while it was still creating the file must leave something the next open
// of the database opens.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "fault_injection_backend.hpp"
#include "oskel/db/database.hpp"
#include "oskel/db/database_file.hpp"
#include "standin_db.hpp"

namespace oskel::testing {
namespace {

using Durability = StandinDb::Durability;

struct Step {
  std::vector<std::uint8_t> add;  // orders of new pages
  std::vector<std::size_t> drop;  // live positions to drop
  Durability durability;
  bool reopen_after = false;  // a clean close and reopen follows
};

// Regions of 128 pages of 4 KiB: the first file has two full regions and a
// one-page trailing region, step 4 asks for a whole region and makes the file
// grow, and dropping that block later lets a commit shrink the file again.
const std::vector<Step> SCRIPT = {
    {{0, 0, 1, 0}, {}, Durability::TwoPhase},
    {{0, 2}, {1}, Durability::Durable},
    {{0}, {0}, Durability::NonDurable, true},
    {{7}, {}, Durability::Durable},
    {{0, 1}, {2}, Durability::TwoPhase},
    {{}, {4}, Durability::Durable, true},
    {{0}, {}, Durability::Durable},
    {{3, 0}, {0, 1}, Durability::NonDurable},
    {{0}, {}, Durability::TwoPhase},
};

StandinDb::Options options(bool format3) {
  StandinDb::Options o;
  o.region_size = 128 * 4096;
  o.format3 = format3;
  return o;
}

struct RunResult {
  bool initialized = false;        // the new file's magic was synced
  std::optional<Snapshot> acked;   // last durable commit that reported success
  std::optional<Snapshot> inflight;  // durable commit that reported failure
  bool failed = false;
};

//! Runs the script on `disk` until the first failure.
RunResult run_script(const std::shared_ptr<FaultDisk>& disk, bool format3) {
  RunResult result;
  auto db = StandinDb::open(std::make_unique<FaultInjectionBackend>(disk), options(format3));
  if (!db) {
    result.failed = true;
    return result;
  }
  result.initialized = true;
  result.acked = (*db)->committed();
  for (const Step& step : SCRIPT) {
    auto r = (*db)->transaction(step.add, step.drop, step.durability);
    if (!r) {
      result.failed = true;
      result.inflight = (*db)->failed_attempt();
      return result;
    }
    if (step.durability != Durability::NonDurable) result.acked = (*db)->committed();
    if (step.reopen_after) {
      // The closing commit makes the latest commit durable, if it gets through.
      result.inflight = (*db)->committed();
      db->reset();
      db = StandinDb::open(std::make_unique<FaultInjectionBackend>(disk), options(format3));
      if (!db) {
        result.failed = true;
        return result;
      }
      result.acked = (*db)->committed();
      result.inflight.reset();
    }
  }
  return result;
}

//! A database file is made under a temporary name and takes its own name
//! only once it is whole, so the bytes of a creation cut short are only
//! ever found under the temporary name: the next open of the database must
//! take them over and succeed, with nothing stored and nothing left beside.
void check_creation_taken_over(const std::vector<std::uint8_t>& image) {
  char name[] = "/tmp/oskel-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::filesystem::path dir = name;
  const std::filesystem::path path = dir / "db.oskel";
  {
    std::ofstream out(db::new_file_path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  {
    auto opened = db::Database::create(path);
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    if (opened) {
      auto read = opened->begin_read();
      ASSERT_TRUE(read.has_value());
      EXPECT_TRUE(read->list_tables()->empty());
    }
    EXPECT_FALSE(std::filesystem::exists(db::new_file_path(path)));
  }
  std::filesystem::remove_all(dir);
}

//! Reopens the image left by a run and checks that it holds the last
//! acknowledged durable commit or, when the failing commit's slot and pages
//! had all become durable, that commit; never anything else.
void check_reopen(std::vector<std::uint8_t> image, const RunResult& run, bool format3, const std::string& where) {
  SCOPED_TRACE(where);
  if (!run.initialized) check_creation_taken_over(image);
  auto disk = std::make_shared<FaultDisk>(std::move(image));
  auto db = StandinDb::open(std::make_unique<FaultInjectionBackend>(disk), options(format3));
  if (!run.initialized) {
    // Over the bare byte store, the bytes of a creation cut short are
    // refused (nothing half-made is trusted), or an empty store is made.
    if (!db) {
      EXPECT_EQ(db.error(), "I/O error: invalid data");
    } else {
      EXPECT_EQ((*db)->committed(), Snapshot{});
    }
    return;
  }
  ASSERT_TRUE(db.has_value()) << db.error();
  const Snapshot& got = (*db)->committed();
  const bool is_acked = run.acked && got == *run.acked;
  const bool is_inflight = run.inflight && got == *run.inflight;
  {
    EXPECT_TRUE(is_acked || is_inflight) << ::testing::PrintToString(got) << " acked "
                                         << ::testing::PrintToString(run.acked) << " inflight "
                                         << ::testing::PrintToString(run.inflight);
  }
  EXPECT_EQ(*(*db)->mem().count_allocated_pages(), (*db)->expected_allocated_pages());

  // The repaired store keeps working and closes cleanly.
  ASSERT_TRUE((*db)->transaction({0, 1}, {0}, Durability::Durable).has_value());
  const Snapshot after = (*db)->committed();
  db->reset();
  auto again = StandinDb::open(std::make_unique<FaultInjectionBackend>(disk), options(format3));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->committed(), after);
  EXPECT_EQ(*(*again)->mem().count_allocated_pages(), (*again)->expected_allocated_pages());
}

//! Counts the operations of an undisturbed run.
std::tuple<std::int64_t, std::int64_t, std::int64_t> count_ops(bool format3) {
  auto disk = std::make_shared<FaultDisk>();
  const RunResult run = run_script(disk, format3);
  EXPECT_FALSE(run.failed);
  return {disk->writes, disk->syncs, disk->ops};
}

// The sweeps are split into shards that each take every SHARDS-th fault, so
// that the test runner spreads them over the machine's cores.
constexpr int SHARDS = 4;

class CrashSweep : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(CrashSweep, EveryFailedWriteOrSync) {
  const auto [format3, shard] = GetParam();
  const auto [writes, syncs, ops] = count_ops(format3);
  ASSERT_GT(writes, 50);
  for (const FaultKind kind : {FaultKind::FailWrite, FaultKind::FailSync}) {
    const std::int64_t count = kind == FaultKind::FailWrite ? writes : syncs;
    for (std::int64_t n = shard; n < count; n += SHARDS) {
      auto disk = std::make_shared<FaultDisk>();
      disk->kind = kind;
      disk->at = n;
      const RunResult run = run_script(disk, format3);
      // A fault while closing is not reported; the next open repairs.
      const std::string where = (kind == FaultKind::FailWrite ? "write " : "sync ") + std::to_string(n);
      // The process lives on (the OS keeps its writes) or the power fails.
      check_reopen(disk->crash_image(CrashPolicy::KeepAll, 0), run, format3, where + " kept");
      check_reopen(disk->crash_image(CrashPolicy::DropUnsynced, 0), run, format3, where + " lost");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST_P(CrashSweep, CrashAtEveryOperation) {
  const auto [format3, shard] = GetParam();
  const auto [writes, syncs, ops] = count_ops(format3);
  for (std::int64_t n = shard; n < ops; n += SHARDS) {
    auto disk = std::make_shared<FaultDisk>();
    disk->kind = FaultKind::Crash;
    disk->at = n;
    disk->tear = (n / SHARDS) % 2 == 1;
    // A crash in the final closing steps ends no step of the script.
    const RunResult run = run_script(disk, format3);
    const std::string where = "operation " + std::to_string(n);
    check_reopen(disk->crash_image(CrashPolicy::DropUnsynced, 0), run, format3, where + " lost");
    if ((n / (2 * SHARDS)) % 2 == 0) {
      check_reopen(disk->crash_image(CrashPolicy::KeepAll, 0), run, format3, where + " kept");
    } else {
      check_reopen(disk->crash_image(CrashPolicy::KeepRandom, static_cast<std::uint32_t>(n)), run, format3,
                   where + " partly kept");
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CrashSweep, ::testing::Combine(::testing::Bool(), ::testing::Range(0, SHARDS)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Format3" : "Format2") + "Shard" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace oskel::testing
