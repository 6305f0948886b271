#pragma once

// Shared pieces of the savepoint tests: a store driven straight over a page
// store (so the tracker can be looked at), a fixed set of tables with a
// reader that takes all of them in, and a soundness check of a live
// database against a full repair of its bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "oskel/db/database.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"

namespace oskel::testing::savepoints {

inline constexpr TableDefinition<std::uint64_t, std::string> TABLE_A{"a"};
inline constexpr TableDefinition<std::uint64_t, std::string> TABLE_B{"b"};
inline constexpr TableDefinition<std::uint64_t, std::string> TABLE_C{"c"};
inline constexpr MultimapTableDefinition<std::uint64_t, std::uint64_t> SETS_M{"m"};

//! The keys of SETS_M the tests use.
inline constexpr std::uint64_t SET_KEYS = 8;

//! Everything the tests' tables hold, as one snapshot sees it.
struct TablesState {
  std::vector<std::string> tables;
  std::vector<std::string> multimap_tables;
  std::map<std::string, std::map<std::uint64_t, std::string>> rows;
  std::map<std::uint64_t, std::vector<std::uint64_t>> sets;

  friend bool operator==(const TablesState&, const TablesState&) = default;
  friend std::ostream& operator<<(std::ostream& out, const TablesState& s) {
    std::ostream* os = &out;
    *os << "tables [";
    for (const auto& t : s.tables) *os << t << " ";
    *os << "] multimaps [";
    for (const auto& t : s.multimap_tables) *os << t << " ";
    *os << "]";
    for (const auto& [name, rows] : s.rows) {
      std::size_t bytes = 0;
      for (const auto& [k, v] : rows) bytes += v.size() + k;
      *os << " " << name << ": " << rows.size() << " rows (" << bytes << ")";
    }
    for (const auto& [key, set] : s.sets) *os << " set " << key << ": " << set.size();
    return out;
  }
};

inline TablesState read_state(const ReadTransaction& reader) {
  TablesState out;
  auto tables = reader.list_tables();
  EXPECT_TRUE(tables.has_value());
  if (tables) out.tables = *tables;
  auto multimaps = reader.list_multimap_tables();
  EXPECT_TRUE(multimaps.has_value());
  if (multimaps) out.multimap_tables = *multimaps;
  for (const auto& definition : {TABLE_A, TABLE_B, TABLE_C}) {
    auto table = reader.open_table(definition);
    if (!table) continue;
    auto range = table->range_all();
    EXPECT_TRUE(range.has_value());
    auto& rows = out.rows[std::string(definition.name)];
    while (auto item = range->next()) {
      EXPECT_TRUE(item->has_value());
      if (!*item) break;
      const auto value = (*item)->second.bytes();
      rows[*(*item)->first.value<Value<std::uint64_t>>()] = std::string(value.begin(), value.end());
    }
  }
  if (auto table = reader.open_multimap_table(SETS_M)) {
    for (std::uint64_t key = 0; key < SET_KEYS; ++key) {
      auto values = table->get(key);
      EXPECT_TRUE(values.has_value());
      if (!values) break;
      std::vector<std::uint64_t> set;
      while (auto v = values->next()) {
        EXPECT_TRUE(v->has_value());
        if (!*v) break;
        set.push_back(*(*v)->value<Value<std::uint64_t>>());
      }
      if (!set.empty()) out.sets[key] = std::move(set);
    }
  }
  return out;
}

inline TablesState read_state(const db::Database& db) {
  auto reader = db.begin_read();
  EXPECT_TRUE(reader.has_value());
  return read_state(*reader);
}

//! Writes `rows` (an empty value removes the key) into `definition`.
inline void write_rows(WriteTransaction& txn, const TableDefinition<std::uint64_t, std::string>& definition,
                       const std::map<std::uint64_t, std::string>& rows) {
  auto table = txn.open_table(definition);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  for (const auto& [k, v] : rows) {
    if (v.empty()) {
      ASSERT_TRUE(table->remove(k).has_value());
    } else {
      ASSERT_TRUE(table->insert(k, v).has_value());
    }
  }
}

inline void add_to_set(WriteTransaction& txn, std::uint64_t key, std::uint64_t from, std::uint64_t to) {
  auto table = txn.open_multimap_table(SETS_M);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  for (std::uint64_t v = from; v < to; ++v) ASSERT_TRUE(table->insert(key, v).has_value());
}

//! `n` rows from `first` of `length`-byte values made of `fill`.
inline std::map<std::uint64_t, std::string> rows_of(std::uint64_t first, std::uint64_t n, std::size_t length,
                                                    char fill) {
  std::map<std::uint64_t, std::string> out;
  for (std::uint64_t k = first; k < first + n; ++k) out[k] = std::string(length, fill);
  return out;
}

//! Allocated pages as the live database counts them.
inline std::uint64_t allocated_pages(const db::Database& db) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  auto stats = txn->stats();
  EXPECT_TRUE(stats.has_value());
  return stats ? stats->allocated_pages : 0;
}

//! The database's bytes as they are now, opened apart with a full repair
//! (which verifies every checksum): the same tables, and exactly the pages
//! the live allocator holds, so none was leaked or released while in use.
inline void expect_sound(DiskDb& disk, const db::Database& db, const TablesState& expected) {
  const TablesState live = read_state(db);
  EXPECT_TRUE(live == expected) << "the live database reads " << live << "\nexpected " << expected;
  const std::uint64_t live_pages = allocated_pages(db);
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(disk.disk->mutex);
    bytes = disk.disk->current;
  }
  DiskDb copy;
  copy.disk = std::make_shared<FaultDisk>(std::move(bytes));
  copy.builder = disk.builder;
  auto repaired = copy.open();
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
  EXPECT_EQ(copy.repair_calls, 3) << "the copy was not fully repaired";
  const TablesState copied = read_state(*repaired);
  EXPECT_TRUE(copied == expected) << "the repaired copy reads " << copied << "\nexpected " << expected;
  EXPECT_EQ(allocated_pages(*repaired), live_pages) << "the live allocator disagrees with a full repair";
}

//! Transactions straight over a page store, with the tracker in reach.
struct DirectStore {
  explicit DirectStore(bool format3) {
    auto made = tree_store::page_store::TransactionalMemory::create(
        std::make_unique<tree_store::page_store::InMemoryBackend>(), true, 4096, std::nullopt, 1 << 22, 1 << 22,
        format3);
    EXPECT_TRUE(made.has_value());
    mem = std::shared_ptr<tree_store::page_store::TransactionalMemory>(std::move(*made));
    EXPECT_TRUE(mem->begin_writable().has_value());
    tracker = std::make_shared<TransactionTracker>(*mem->get_last_committed_transaction_id());
  }

  WriteTransaction begin() {
    const TransactionId id = tracker->start_write_transaction();
    return WriteTransaction(TransactionGuard::new_write(tracker, id), tracker, mem);
  }
  TransactionId latest() const { return *mem->get_last_committed_transaction_id(); }
  void fill(std::uint64_t n, char c) {
    auto txn = begin();
    write_rows(txn, TABLE_A, rows_of(0, n, 200, c));
    EXPECT_TRUE(txn.commit().has_value());
  }

  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
};

inline constexpr std::string_view INVALID_SAVEPOINT = "Savepoint is invalid or cannot be created.";

}  // namespace oskel::testing::savepoints
