// What a durable commit dirties in the system's cache of the file, against
// what it writes. The kernel may cache a file in blocks of many pages, made
// by one write of neighbouring pages or by a read-ahead, and a later write
// of one page in such a block dirties the whole block (and is counted so in
// write_bytes): commits of a few scattered pages dirtied four to five times
// what they wrote, on a file filled by large commits and read in order.
// Pages now reach the file one system page per write and reads read ahead
// nothing, so a commit dirties the pages it writes and its super-header.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "database_fixture.hpp"
#include "oskel/db/database.hpp"
#include "write_counts.hpp"

namespace oskel::testing {
namespace {

TEST(PageWrites, ACommitDirtiesThePagesItWrites) {
  const std::filesystem::path dir = counted_directory();
  if (dir.empty()) GTEST_SKIP() << "no directory here counts writes in /proc/self/io write_bytes: nothing to measure";
  const auto path = dir / ("oskel-page-writes-" + std::to_string(::getpid()));
  struct Removed {
    std::filesystem::path path;
    ~Removed() { std::filesystem::remove(path); }
  } removed{path};
  auto db = db::Database::create(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // A file of about 10 MB written by one commit, and read in key order.
  constexpr std::uint64_t kValues = 20'000;
  std::vector<std::pair<std::uint64_t, std::string>> values;
  for (std::uint64_t k = 0; k < kValues; ++k) values.emplace_back(k, std::string(300 + k % 400, 'a'));
  put(*db, values);
  {
    auto reader = db->begin_read();
    ASSERT_TRUE(reader.has_value());
    for (std::uint64_t k = 0; k < kValues; ++k) ASSERT_TRUE(get(*reader, k).has_value());
  }
  // Durable commits of one scattered change each.
  constexpr std::uint64_t kCommits = 50;
  const WriteCounts before = write_counts_so_far();
  for (std::uint64_t i = 0; i < kCommits; ++i) put(*db, {{i * 7919 % kValues, std::string(500, 'b')}});
  const WriteCounts after = write_counts_so_far();
  const std::uint64_t wrote = after.wchar - before.wchar;
  const std::uint64_t dirtied = after.write_bytes - before.write_bytes;
  RecordProperty("per commit", std::to_string(wrote / kCommits) + " bytes written, " +
                                   std::to_string(dirtied / kCommits) + " bytes dirtied");
  // The super-header, a few hundred bytes, is written twice a commit, each
  // time dirtying its page.
  EXPECT_LE(dirtied, wrote + kCommits * 2 * 4096) << wrote << " bytes written, " << dirtied << " dirtied";
  ASSERT_GT(wrote, 0u);
}

}  // namespace
}  // namespace oskel::testing
