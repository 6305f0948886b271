// The process the kill test kills: opens the database at argv[1], goes on
// from the last record it holds, and commits one numbered record after the
// other, each durably, writing the record's number (8 bytes) to standard
// output once its commit has returned. It stops after argv[2] commits (a
// bound should the parent never kill it).

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kill_test_records.hpp"
#include "oskel/db/database.hpp"

namespace {

using namespace oskel::testing::kill;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kill test child: %s\n", what.c_str());
  std::exit(3);
}


void ack(std::uint64_t n) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t wrote = ::write(STDOUT_FILENO, bytes + done, sizeof bytes - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) std::exit(4);  // the parent is gone
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: kill_test_child <database> <max commits>");
  const std::uint64_t max_commits = std::strtoull(argv[2], nullptr, 10);
  auto opened = oskel::db::Database::create(argv[1]);
  if (!opened) fail("open: " + opened.error().to_string());
  const auto& db = *opened;

  std::uint64_t next = 0;
  {
    auto read = db.begin_read();
    if (!read) fail("begin_read: " + read.error().to_string());
    auto meta = read->open_table(META);
    if (meta) {
      auto last = meta->get("last");
      if (!last) fail("get: " + last.error().to_string());
      if (*last) {
        auto n = (*last)->value<oskel::Value<std::uint64_t>>();
        if (!n) fail("last: " + n.error().to_string());
        next = *n + 1;
      }
    } else if (meta.error().kind() != oskel::TableError::Kind::TableDoesNotExist) {
      fail("open meta: " + meta.error().to_string());
    }
  }

  for (std::uint64_t done = 0; done < max_commits; ++done, ++next) {
    auto write = db.begin_write();
    if (!write) fail("begin_write: " + write.error().to_string());
    {
      auto records = write->open_table(RECORDS);
      auto meta = write->open_table(META);
      auto scratch = write->open_table(SCRATCH);
      if (!records || !meta || !scratch) fail("open tables");
      const auto value = value_of(next, next);
      if (!records->insert(next, oskel::Bytes(value))) fail("insert record");
      if (!meta->insert("last", next)) fail("insert last");
      for (const std::uint64_t key : scratch_keys_of(next)) {
        if (scratch_removes(next)) {
          if (!scratch->remove(key)) fail("remove scratch");
        } else {
          const auto bytes = value_of(key, next);
          if (!scratch->insert(key, oskel::Bytes(bytes))) fail("insert scratch");
        }
      }
    }
    auto committed = std::move(*write).commit();
    if (!committed) fail("commit: " + committed.error().to_string());
    ack(next);
  }
  return 0;
}
