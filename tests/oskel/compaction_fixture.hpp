#pragma once

// Helpers for the operations that need a database to themselves: a table
// filled and then mostly emptied, its whole contents, the last committed
// transaction id and the length of the file.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "database_fixture.hpp"

namespace oskel::testing {

using Rows = std::map<std::uint64_t, std::string>;

//! A value of `length` bytes that names its key, so misplaced rows show.
inline std::string row_value(std::uint64_t key, std::size_t length = 300) {
  std::string value = "row-" + std::to_string(key) + "-";
  while (value.size() < length) value += static_cast<char>('a' + key % 26);
  return value;
}

//! Every row of VALUES as `db` sees it now; empty when the table is absent.
inline Rows read_rows(const db::Database& db) {
  Rows out;
  auto reader = db.begin_read();
  EXPECT_TRUE(reader.has_value());
  if (!reader) return out;
  auto table = reader->open_table(VALUES);
  if (!table) {
    EXPECT_EQ(table.error().kind(), TableError::Kind::TableDoesNotExist);
    return out;
  }
  auto range = table->range_all();
  EXPECT_TRUE(range.has_value());
  if (!range) return out;
  while (auto item = range->next()) {
    EXPECT_TRUE(item->has_value());
    if (!*item) break;
    const auto key = (*item)->first.value<Value<std::uint64_t>>();
    const auto bytes = (*item)->second.bytes();
    out[*key] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

//! Writes `count` rows, then (after `between`, if given) removes all but
//! every `keep_every`-th in another commit, so the rows left are spread over
//! the whole file.
inline Rows fill_then_thin(const db::Database& db, std::uint64_t count, std::uint64_t keep_every,
                           const std::function<void()>& between = {}) {
  Rows rows;
  std::vector<std::pair<std::uint64_t, std::string>> pairs;
  for (std::uint64_t k = 0; k < count; ++k) {
    pairs.emplace_back(k, row_value(k));
    rows[k] = pairs.back().second;
  }
  put(db, pairs);
  if (between) between();
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  {
    auto table = txn->open_table(VALUES);
    EXPECT_TRUE(table.has_value());
    for (std::uint64_t k = 0; k < count; ++k) {
      if (k % keep_every == 0) continue;
      EXPECT_TRUE(table->remove(k).has_value());
      rows.erase(k);
    }
  }
  EXPECT_TRUE(txn->commit().has_value());
  return rows;
}

using Sets = std::map<std::uint64_t, std::vector<std::uint64_t>>;

inline constexpr MultimapTableDefinition<std::uint64_t, std::uint64_t> SETS{"sets"};

//! Key 7 holds `n` values (a value subtree), key 8 three inline ones.
inline void fill_sets(const db::Database& db, std::uint64_t n) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto table = txn->open_multimap_table(SETS);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    for (std::uint64_t v = 0; v < n; ++v) ASSERT_TRUE(table->insert(7, v * 3).has_value());
    for (std::uint64_t v : {30, 10, 20}) ASSERT_TRUE(table->insert(8, v).has_value());
  }
  ASSERT_TRUE(txn->commit().has_value());
}

//! Both keys of SETS as `db` sees them now.
inline Sets read_sets(const db::Database& db) {
  Sets out;
  auto reader = db.begin_read();
  EXPECT_TRUE(reader.has_value());
  if (!reader) return out;
  auto table = reader->open_multimap_table(SETS);
  EXPECT_TRUE(table.has_value());
  if (!table) return out;
  for (const std::uint64_t key : {7, 8}) {
    auto values = table->get(key);
    EXPECT_TRUE(values.has_value());
    if (!values) continue;
    while (auto item = values->next()) {
      EXPECT_TRUE(item->has_value());
      if (!*item) break;
      out[key].push_back(*(*item)->value<Value<std::uint64_t>>());
    }
  }
  return out;
}

//! The id of the latest commit, durable or not.
inline TransactionId last_committed(const db::Database& db) {
  auto reader = db.begin_read();
  EXPECT_TRUE(reader.has_value());
  return reader ? *reader->mem()->get_last_committed_transaction_id() : 0;
}

inline std::size_t file_len(FaultDisk& disk) {
  std::lock_guard lock(disk.mutex);
  return disk.current.size();
}

}  // namespace oskel::testing
