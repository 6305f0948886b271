#pragma once

// A database over a disk that outlives it: open, write, release and reopen
// the same bytes, fail a write or a sync on purpose, and look at what a
// crash would leave (the synced image) or at the file's super-header.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_injection_backend.hpp"
#include "oskel/db/database.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace oskel::testing {

inline constexpr TableDefinition<std::uint64_t, std::string> VALUES{"values"};

struct DiskDb {
  std::shared_ptr<FaultDisk> disk = std::make_shared<FaultDisk>();
  db::Builder builder = [] {
    db::Builder b;
    b.read_cache_size_bytes = 1 << 20;
    b.write_cache_size_bytes = 1 << 20;
    return b;
  }();
  int repair_calls = 0;
  std::vector<double> progress;

  tl::expected<db::Database, DatabaseError> open() {
    db::Builder b = builder;
    b.repair_callback = [this, user = builder.repair_callback](db::RepairSession& session) {
      ++repair_calls;
      progress.push_back(session.progress());
      user(session);
    };
    return db::Database::new_database(std::make_unique<FaultInjectionBackend>(disk), true, b.page_size,
                                      b.region_size, b.read_cache_size_bytes, b.write_cache_size_bytes,
                                      b.repair_callback, b.file_format_v3);
  }

  //! The super-header of the bytes as they are now (or as synced).
  tree_store::page_store::DatabaseHeader header(bool synced = false) {
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard lock(disk->mutex);
      bytes = synced ? disk->durable : disk->current;
    }
    auto mem = tree_store::page_store::TransactionalMemory::create(
        std::make_unique<FaultInjectionBackend>(std::make_shared<FaultDisk>(bytes)), false, 4096, std::nullopt,
        1 << 20, 1 << 20, false);
    EXPECT_TRUE(mem.has_value());
    return (*mem)->header_snapshot();
  }

  //! Opens the database and, when that works, commits `pairs` into VALUES.
  tl::expected<db::Database, DatabaseError> open_with(
      const std::vector<std::pair<std::uint64_t, std::string>>& pairs);

  void fail_next_sync() {
    std::lock_guard lock(disk->mutex);
    disk->kind = FaultKind::FailSync;
    disk->at = disk->syncs;
  }
};

//! Inserts `pairs` into VALUES and commits at `durability`.
inline void put(const db::Database& db, const std::vector<std::pair<std::uint64_t, std::string>>& pairs,
                CommitDurability durability = CommitDurability::Sync) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
  txn->set_durability(durability);
  {
    auto table = txn->open_table(VALUES);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    for (const auto& [k, v] : pairs) ASSERT_TRUE(table->insert(k, v).has_value());
  }
  auto committed = txn->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
}

inline tl::expected<db::Database, DatabaseError> DiskDb::open_with(
    const std::vector<std::pair<std::uint64_t, std::string>>& pairs) {
  auto db = open();
  if (db) put(*db, pairs);
  return db;
}

//! The value under `key` as `reader` sees it; nothing when the table or key
//! is absent.
inline std::optional<std::string> get(const ReadTransaction& reader, std::uint64_t key) {
  auto table = reader.open_table(VALUES);
  if (!table) {
    EXPECT_EQ(table.error().kind(), TableError::Kind::TableDoesNotExist);
    return std::nullopt;
  }
  auto found = table->get(key);
  EXPECT_TRUE(found.has_value());
  if (!found || !*found) return std::nullopt;
  const auto bytes = (*found)->bytes();
  return std::string(bytes.begin(), bytes.end());
}

inline std::optional<std::string> get(const db::Database& db, std::uint64_t key) {
  auto reader = db.begin_read();
  EXPECT_TRUE(reader.has_value());
  return get(*reader, key);
}

}  // namespace oskel::testing
