// Restoring a savepoint: every table reads as at the savepoint after the
// restore commits, in both file formats, and the file stays sound (every
// checksum verifies and the allocator holds exactly the pages a full repair
// finds) before and after the savepoint's pages are given back.

#include <gtest/gtest.h>

#include "savepoint_fixture.hpp"

namespace oskel::testing {
namespace {

using namespace savepoints;  // NOLINT(google-build-using-namespace)

//! Tables a, b and the multimap m with a large set (a value subtree),
//! written over two commits.
void populate(const db::Database& db) {
  auto txn = db.begin_write();
  write_rows(*txn, TABLE_A, rows_of(0, 600, 150, 'a'));
  write_rows(*txn, TABLE_B, rows_of(0, 40, 3000, 'b'));
  add_to_set(*txn, 1, 0, 900);
  add_to_set(*txn, 2, 0, 5);
  ASSERT_TRUE(txn->commit().has_value());
  put(db, {{7, "values"}});
}

//! Later commits that change every table: rows replaced and removed, a
//! table deleted, one created, the sets grown and shrunk.
void change_everything(const db::Database& db) {
  {
    auto txn = db.begin_write();
    auto rows = rows_of(0, 300, 400, 'x');
    for (std::uint64_t k = 400; k < 500; ++k) rows[k] = "";
    write_rows(*txn, TABLE_A, rows);
    ASSERT_TRUE(txn->delete_table("b").value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  {
    auto txn = db.begin_write();
    write_rows(*txn, TABLE_C, rows_of(0, 200, 800, 'c'));
    add_to_set(*txn, 1, 900, 2000);
    add_to_set(*txn, 3, 0, 50);
    {
      auto sets = txn->open_multimap_table(SETS_M);
      for (std::uint64_t v = 0; v < 5; ++v) ASSERT_TRUE(sets->remove(2, v).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  put(db, {{7, "changed"}, {8, "new"}}, CommitDurability::NoSync);
}

//! A few durable commits of fresh data, so that freed pages are released
//! and reused.
void churn(const db::Database& db, char fill) {
  for (int round = 0; round < 3; ++round) {
    auto txn = db.begin_write();
    write_rows(*txn, TABLE_C, rows_of(static_cast<std::uint64_t>(round) * 100, 150, 600, fill));
    ASSERT_TRUE(txn->commit().has_value());
  }
}

//! What `state` becomes once `churn` has run with `fill` where table c did
//! not exist: c appears as the third table, holding rows 0..349.
TablesState after_churn(TablesState state, char fill) {
  state.tables.insert(state.tables.begin() + 2, "c");  // a b c values
  auto& rows = state.rows["c"];
  for (std::uint64_t k = 0; k < 350; ++k) rows[k] = std::string(600, fill);
  return state;
}

struct Case {
  bool format3;
  bool persistent;
};

class RestoreTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { disk_.builder.file_format_v3 = GetParam().format3; }

  //! A savepoint of the latest commit: a handle, or a stored one fetched
  //! back in the restoring transaction.
  std::optional<Savepoint> take(const db::Database& db, SavepointId& stored) {
    auto txn = db.begin_write();
    std::optional<Savepoint> handle;
    if (GetParam().persistent) {
      stored = *txn->persistent_savepoint();
    } else {
      handle.emplace(std::move(*txn->ephemeral_savepoint()));
    }
    EXPECT_TRUE(txn->commit().has_value());
    return handle;
  }
  void restore(WriteTransaction& txn, const std::optional<Savepoint>& handle, SavepointId stored) {
    if (handle) {
      ASSERT_TRUE(txn.restore_savepoint(*handle).has_value());
    } else {
      auto fetched = txn.get_persistent_savepoint(stored);
      ASSERT_TRUE(fetched.has_value());
      ASSERT_TRUE(txn.restore_savepoint(*fetched).has_value());
    }
  }
  void release(const db::Database& db, std::optional<Savepoint>& handle, SavepointId stored) {
    if (handle) {
      handle.reset();
      return;
    }
    auto txn = db.begin_write();
    ASSERT_EQ(txn->delete_persistent_savepoint(stored).value(), true);
    ASSERT_TRUE(txn->commit().has_value());
  }

  DiskDb disk_;
};

TEST_P(RestoreTest, EveryTableReadsAsAtTheSavepoint) {
  auto db = disk_.open();
  ASSERT_TRUE(db.has_value());
  populate(*db);
  const TablesState at_savepoint = read_state(*db);
  SavepointId stored = 0;
  auto handle = take(*db, stored);
  change_everything(*db);
  ASSERT_NE(read_state(*db), at_savepoint);
  {
    auto txn = db->begin_write();
    restore(*txn, handle, stored);
    ASSERT_TRUE(txn->commit().has_value());
  }
  expect_sound(disk_, *db, at_savepoint);
  // Once the savepoint is gone, the pages only it kept are given back.
  release(*db, handle, stored);
  churn(*db, 'r');
  expect_sound(disk_, *db, after_churn(at_savepoint, 'r'));
}

// A restore discards what the transaction did to the user tables before it
// (staged roots, pages it allocated, committed pages it replaced), and a
// second restore in the same transaction queues no page twice: otherwise a
// later commit releases a page twice, or one the restored tables still use.
TEST_P(RestoreTest, WorkBeforeARestoreAndASecondRestoreAreHarmless) {
  auto db = disk_.open();
  ASSERT_TRUE(db.has_value());
  populate(*db);
  const TablesState at_savepoint = read_state(*db);
  SavepointId stored = 0;
  auto handle = take(*db, stored);
  change_everything(*db);
  {
    auto txn = db->begin_write();
    write_rows(*txn, TABLE_A, rows_of(0, 600, 90, 'p'));  // replaces committed pages
    write_rows(*txn, TABLE_C, rows_of(1000, 100, 700, 'p'));
    restore(*txn, handle, stored);
    write_rows(*txn, TABLE_A, rows_of(0, 300, 120, 'q'));
    add_to_set(*txn, 1, 5000, 5200);
    restore(*txn, handle, stored);
    ASSERT_TRUE(txn->commit().has_value());
  }
  expect_sound(disk_, *db, at_savepoint);
  {
    // Restored again in a later transaction: the savepoint stays valid.
    auto txn = db->begin_write();
    restore(*txn, handle, stored);
    ASSERT_TRUE(txn->commit().has_value());
  }
  release(*db, handle, stored);
  churn(*db, 's');
  expect_sound(disk_, *db, after_churn(at_savepoint, 's'));
}

TEST_P(RestoreTest, ASavepointTakenFirstThingRestoresToNoChange) {
  auto db = disk_.open();
  ASSERT_TRUE(db.has_value());
  populate(*db);
  const TablesState before = read_state(*db);
  {
    auto txn = db->begin_write();
    auto savepoint = txn->ephemeral_savepoint();
    ASSERT_TRUE(savepoint.has_value());
    write_rows(*txn, TABLE_A, rows_of(0, 50, 300, 'z'));
    ASSERT_TRUE(txn->restore_savepoint(*savepoint).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  expect_sound(disk_, *db, before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestoreTest,
                         ::testing::Values(Case{false, false}, Case{false, true}, Case{true, false},
                                           Case{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.format3 ? "Format3" : "Format2") +
                                  (info.param.persistent ? "Persistent" : "Ephemeral");
                         });

class RestoreOrderTest : public ::testing::TestWithParam<bool> {};

// Restoring a savepoint makes the later ones invalid and deletes the later
// persistent ones; a refused restore changes nothing.
TEST_P(RestoreOrderTest, LaterSavepointsStopBeingValid) {
  DiskDb disk;
  disk.builder.file_format_v3 = GetParam();
  auto db = disk.open();
  ASSERT_TRUE(db.has_value());
  std::vector<SavepointId> stored;
  std::vector<Savepoint> handles;
  for (const char* value : {"first", "second", "third"}) {
    put(*db, {{1, value}});
    auto txn = db->begin_write();
    handles.push_back(std::move(*txn->ephemeral_savepoint()));
    stored.push_back(*txn->persistent_savepoint());
    ASSERT_TRUE(txn->commit().has_value());
  }
  put(*db, {{1, "fourth"}});
  {
    // Below full durability a restore that would have to delete later
    // persistent savepoints is refused before it changes anything.
    auto txn = db->begin_write();
    ASSERT_TRUE(txn->set_durability(CommitDurability::NoSync).has_value());
    auto savepoint = txn->get_persistent_savepoint(stored[2]);
    ASSERT_TRUE(txn->restore_savepoint(*savepoint).has_value());  // nothing later is stored
    auto refused = txn->restore_savepoint(handles[1]);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SavepointError::Kind::InvalidSavepoint);
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(get(*db, 1), "third");
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn->restore_savepoint(handles[1]).has_value());
    auto later = txn->restore_savepoint(handles[2]);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().to_string(), INVALID_SAVEPOINT);
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(get(*db, 1), "second");
  {
    auto txn = db->begin_write();
    // The persistent savepoint taken with handles[1] got a later id.
    EXPECT_EQ(txn->list_persistent_savepoints().value(), (std::vector<SavepointId>{stored[0]}));
    ASSERT_FALSE(txn->restore_savepoint(handles[2]).has_value());
    ASSERT_TRUE(txn->restore_savepoint(handles[0]).has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(get(*db, 1), "first");
}

INSTANTIATE_TEST_SUITE_P(Formats, RestoreOrderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Format3" : "Format2"; });

}  // namespace
}  // namespace oskel::testing
