// A real process killed at random moments: the child commits numbered
// records durably and reports each commit once it has returned; the parent
// kills it with SIGKILL, reopens the file and checks that every reported
// record is there, that the records are exactly 0..last with "meta"["last"]
// naming the last one, and that "scratch" holds exactly what commits 0..last
// left in it. A run of the child goes on where the previous one stopped.
//
// OSKEL_KILL_CYCLES sets the number of kills (default 24) and
// OSKEL_KILL_SEED the seed of the moments (default fixed).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kill_test_records.hpp"
#include "oskel/db/database.hpp"

namespace oskel::testing::kill {
namespace {


std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

//! A running child and the read end of its report pipe.
struct Child {
  pid_t pid = -1;
  int reports = -1;

  static Child start(const std::filesystem::path& file) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(OSKEL_KILL_CHILD, OSKEL_KILL_CHILD, file.c_str(), "100000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return {};
    }
    return Child{pid, fds[0]};
  }

  //! The next reported record, or nothing once the child is gone.
  std::optional<std::uint64_t> next_report() const {
    std::uint8_t bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::read(reports, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
  }
};

//! What the file holds, checked against what commits 0..last wrote; the
//! number of records (0 for a file that never saw a commit).
std::uint64_t check_file(const std::filesystem::path& file) {
  auto opened = db::Database::create(file);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  if (!opened) return 0;
  const auto& db = *opened;
  auto read = db.begin_read();
  EXPECT_TRUE(read.has_value()) << read.error().to_string();
  if (!read) return 0;

  auto meta = read->open_table(META);
  if (!meta) {
    // Killed before the first commit: nothing may be there.
    EXPECT_EQ(meta.error().kind(), TableError::Kind::TableDoesNotExist) << meta.error().to_string();
    EXPECT_FALSE(read->open_table(RECORDS).has_value());
    return 0;
  }
  auto last_guard = meta->get("last");
  EXPECT_TRUE(last_guard && *last_guard);
  if (!last_guard || !*last_guard) return 0;
  const std::uint64_t last = *(*last_guard)->value<Value<std::uint64_t>>();

  auto records = read->open_table(RECORDS);
  EXPECT_TRUE(records.has_value());
  if (!records) return 0;
  EXPECT_EQ(records->len(), last + 1);
  auto range = records->range_all();
  EXPECT_TRUE(range.has_value());
  std::uint64_t expected_key = 0;
  while (auto item = range->next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item) break;
    const std::uint64_t key = *(*item)->first.value<Value<std::uint64_t>>();
    EXPECT_EQ(key, expected_key) << "a record is missing";
    EXPECT_EQ(writer_of(key, (*item)->second.bytes()), std::optional<std::uint64_t>(key)) << "record " << key;
    expected_key = key + 1;
  }
  EXPECT_EQ(expected_key, last + 1);

  // Scratch: what the last commit touching each key left there.
  std::map<std::uint64_t, std::optional<std::uint64_t>> want;
  for (std::uint64_t n = 0; n <= last; ++n) {
    for (const auto key : scratch_keys_of(n)) want[key] = scratch_removes(n) ? std::nullopt : std::optional(n);
  }
  auto scratch = read->open_table(SCRATCH);
  EXPECT_TRUE(scratch.has_value());
  if (!scratch) return last + 1;
  for (std::uint64_t key = 0; key < SCRATCH_KEYS; ++key) {
    auto got = scratch->get(key);
    EXPECT_TRUE(got.has_value());
    if (!got) continue;
    const auto it = want.find(key);
    const std::optional<std::uint64_t> expected = it == want.end() ? std::nullopt : it->second;
    const std::optional<std::uint64_t> found =
        *got ? writer_of(key, (**got).bytes()) : std::optional<std::uint64_t>();
    EXPECT_EQ(found.has_value(), got->has_value()) << "scratch " << key << " holds torn bytes";
    EXPECT_EQ(found, expected) << "scratch " << key;
  }
  return last + 1;
}

TEST(KillTest, AcknowledgedCommitsSurviveSigkill) {
  const std::uint64_t cycles = env_or("OSKEL_KILL_CYCLES", 24);
  const std::uint64_t seed = env_or("OSKEL_KILL_SEED", 20261215);
  SCOPED_TRACE("OSKEL_KILL_SEED=" + std::to_string(seed));
  const auto dir = std::filesystem::temp_directory_path() / ("oskel-kill-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "kill.oskel";
  std::mt19937_64 rng(seed);
  std::optional<std::uint64_t> acked;  // highest reported record of all runs

  for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Child child = Child::start(file);
    ASSERT_GT(child.pid, 0);
    // Let it report a random number of commits (none: the kill may land in
    // the open or its repair), then a random moment more.
    const std::uint64_t wait_for = rng() % 4 == 0 ? 0 : rng() % 16;
    bool gone = false;
    for (std::uint64_t i = 0; i < wait_for; ++i) {
      const auto n = child.next_report();
      if (!n) {
        gone = true;
        break;
      }
      EXPECT_TRUE(!acked || *n == *acked + 1) << "reported " << *n << " after " << *acked;
      acked = *n;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    // Reports written before the kill are still in the pipe.
    while (const auto n = child.next_report()) {
      EXPECT_TRUE(!acked || *n == *acked + 1) << "reported " << *n << " after " << *acked;
      acked = *n;
    }
    ::close(child.reports);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself" << (gone ? " early" : "") << ", status " << status;

    const std::uint64_t records = check_file(file);
    if (::testing::Test::HasFailure()) break;
    // Everything reported is there; at most the commit whose report the
    // kill cut off is there too.
    const std::uint64_t reported = acked ? *acked + 1 : 0;
    ASSERT_GE(records, reported);
    ASSERT_LE(records, reported + 1);
    // The next child goes on from the file, so an unreported last commit
    // counts as reported from now on.
    if (records > 0) acked = records - 1;
  }
  EXPECT_TRUE(acked.has_value()) << "no child ever committed";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace oskel::testing::kill
