// Opening, closing, deleting, renaming and listing user tables in write and
// read transactions.

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "namespace_fixture.hpp"

namespace oskel::testing {
namespace {

// Shares its name with the definition below but has another key type, so opening one after the
// other was created provokes the type mismatch.
constexpr TableDefinition<std::string_view, std::uint64_t> STR_U64{"scores"};
constexpr TableDefinition<std::string, std::uint64_t> STRING_U64{"scores"};

// Formats a location as file:line:column, the form in which the error text shows it.
std::string location_text(const std::source_location& l) {
  return std::string(l.file_name()) + ":" + std::to_string(l.line()) + ":" + std::to_string(l.column());
}

// A storage failure fails the test, while a missing key does not. Both return nullopt, so a
// caller's comparison with a number fails either way.
std::optional<std::uint64_t> read_u64(ReadOnlyTable<std::string_view, std::uint64_t>& table, std::string_view key) {
  auto got = table.get(key);
  EXPECT_TRUE(got.has_value());
  if (!got || !*got) return std::nullopt;
  return *(*got)->value<Value<std::uint64_t>>();
}

TEST(TableNamespaceTest, SecondOpenNamesTheFirstOpensLocation) {
  NamespaceDb db;
  Writer w(db);
  // Passed explicitly to the first open, so the location expected in the error texts is known
  // exactly.
  const auto here = std::source_location::current();
  {
    auto first = w.tables->open_table(STR_U64, here);
    ASSERT_TRUE(first.has_value());
    // This open has its own default location, but the error must carry the one of the open that
    // still holds the table.
    auto second = w.tables->open_table(STR_U64);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), TableError::Kind::TableAlreadyOpen);
    EXPECT_EQ(second.error().to_string(), "Table 'scores' already opened at: " + location_text(here));
    // Delete and rename refuse an open table the same way.
    EXPECT_EQ(w.tables->delete_table("scores").error().to_string(), second.error().to_string());
    EXPECT_EQ(w.tables->rename_table("scores", "other").error().to_string(), second.error().to_string());
  }
  // The default argument records the caller's line.
  const int line = __LINE__ + 1;
  auto again = w.tables->open_table(STR_U64);
  ASSERT_TRUE(again.has_value());
  auto refused = w.tables->open_table(STR_U64);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().opened_at().line(), static_cast<std::uint32_t>(line));
  EXPECT_STREQ(refused.error().opened_at().file_name(), here.file_name());
}

TEST(TableNamespaceTest, KindAndTypeChecksWithTheirTexts) {
  NamespaceDb db;
  {
    // This writer is dropped without a commit, so neither the table nor its entry reaches the next
    // writer.
    Writer w(db);
    auto t = w.tables->open_table(STR_U64);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->insert("a", 1).has_value());
  }  // aborted
  Writer w(db);
  // The handle is a temporary and closes at the end of the statement. The table then exists but is
  // not open, so the cases below meet the kind and type checks and not the error for an open
  // table.
  ASSERT_TRUE(w.tables->open_table(STR_U64).has_value());
  struct Case {
    tl::expected<void, TableError> result;
    const char* text;
  };
  // Turns results with different value types into one type, so that a single array can hold them.
  const auto discard = [](auto r) -> tl::expected<void, TableError> {
    if (!r) return tl::unexpected(r.error());
    return {};
  };
  // The calls run while the array is built, one after another, before the loop looks at any
  // result.
  const Case cases[] = {
      {discard(w.tables->open_table(STRING_U64)), "scores is of type Table<&str, u64>"},
      {discard(w.tables->open_table(TableDefinition<std::string_view, std::uint32_t>{"scores"})),
       "scores is of type Table<&str, u64>"},
      {discard(w.tables->open_raw("scores", TableType::Multimap, STR_U64.types(), std::source_location::current())),
       "scores is not a multimap table"},
      {discard(w.tables->delete_multimap_table("scores")), "scores is not a multimap table"},
      {discard(w.tables->rename_multimap_table("scores", "x")), "scores is not a multimap table"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.text;
    EXPECT_EQ(c.result.error().to_string(), c.text);
  }
  // A multimap table of the name refuses the normal open.
  ASSERT_TRUE(w.tables->open_raw("multi", TableType::Multimap, STR_U64.types(), std::source_location::current()));
  // A raw open returns no handle that would close the table, so the name is released by hand.
  // Otherwise the next open would report it as already open and never reach the kind check.
  w.tables->close_table("multi", std::nullopt, 0);
  auto as_normal = w.tables->open_table(TableDefinition<std::string_view, std::uint64_t>{"multi"});
  ASSERT_FALSE(as_normal.has_value());
  EXPECT_EQ(as_normal.error().to_string(), "multi is a multimap table");
}

TEST(TableNamespaceTest, DeleteRenameAndListWithinOneTransaction) {
  NamespaceDb db;
  Writer w(db);
  // Each handle ends with its round, so the tables are closed and free to be renamed or deleted
  // below.
  for (const char* name : {"a", "B", "c"}) {
    auto t = w.tables->open_table(TableDefinition<std::string_view, std::uint64_t>{name});
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->insert("k", 7).has_value());
  }
  ASSERT_TRUE(w.tables->open_raw("m", TableType::Multimap, STR_U64.types(), std::source_location::current()));
  w.tables->close_table("m", std::nullopt, 0);
  // Names sort by bytes, so "B" (0x42) comes before "a" (0x61), and the multimap table is left
  // out.
  EXPECT_EQ(*w.tables->list_tables(), (std::vector<std::string>{"B", "a", "c"}));
  EXPECT_EQ(*w.tables->list_multimap_tables(), (std::vector<std::string>{"m"}));

  // Cleared by hand to show that a deletion marks the transaction dirty even when it finds no
  // table.
  w.scope->dirty = false;
  auto none = w.tables->delete_table("missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(w.scope->dirty);

  // Both refused renames leave the tables as they were, which the later listing relies on.
  auto onto = w.tables->rename_table("a", "B");
  ASSERT_FALSE(onto.has_value());
  EXPECT_EQ(onto.error().to_string(), "Table 'B' already exists");
  auto from_nothing = w.tables->rename_table("zz", "y");
  ASSERT_FALSE(from_nothing.has_value());
  EXPECT_EQ(from_nothing.error().to_string(), "Table 'zz' does not exist");

  // Nothing is committed yet, so the entry for "k" exists only under the root staged when the
  // handle closed.
  ASSERT_TRUE(w.tables->rename_table("a", "z").has_value());
  auto deleted = w.tables->delete_table("c");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(*w.tables->list_tables(), (std::vector<std::string>{"B", "z"}));
  {
    // The renamed table keeps its contents (its staged root moved with it).
    auto z = w.tables->open_table(TableDefinition<std::string_view, std::uint64_t>{"z"});
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->len(), 1u);
    EXPECT_EQ(*(*z->get("k"))->value<Value<std::uint64_t>>(), 7u);
  }
  w.commit();

  // Taken after the commit, so it must show the names and contents as they stood at the end of the
  // write transaction.
  auto snapshot = db.snapshot();
  EXPECT_EQ(*snapshot.list_tables(TableType::Normal), (std::vector<std::string>{"B", "z"}));
  auto z = ReadOnlyTable<std::string_view, std::uint64_t>::open(
      snapshot, TableDefinition<std::string_view, std::uint64_t>{"z"}, nullptr, db.mem);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(read_u64(*z, "k"), 7u);
}

TEST(TableNamespaceTest, ReadTransactionsSeeOnlyCommittedTables) {
  NamespaceDb db;
  Writer w(db);
  {
    auto t = w.tables->open_table(STR_U64);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->insert("x", 1).has_value());
  }
  // Opened and dropped without writes: still created by the commit.
  ASSERT_TRUE(w.tables->open_table(TableDefinition<std::string_view, std::uint64_t>{"empty"}).has_value());
  // This snapshot comes from before the commit and must not see the writer's table, although its
  // handle is already closed.
  auto before = ReadOnlyTable<std::string_view, std::uint64_t>::open(db.snapshot(), STR_U64, nullptr, db.mem);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().to_string(), "Table 'scores' does not exist");
  w.commit();

  auto snapshot = db.snapshot();
  // The type check applies to read transactions too, with the same text as in a write transaction.
  auto mismatch = ReadOnlyTable<std::string, std::uint64_t>::open(snapshot, STRING_U64, nullptr, db.mem);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(), "scores is of type Table<&str, u64>");
  // Any number of opens of one table in one snapshot.
  auto a = ReadOnlyTable<std::string_view, std::uint64_t>::open(snapshot, STR_U64, nullptr, db.mem);
  auto b = ReadOnlyTable<std::string_view, std::uint64_t>::open(snapshot, STR_U64, nullptr, db.mem);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(read_u64(*a, "x"), 1u);
  EXPECT_EQ(read_u64(*b, "x"), 1u);
  // The table was never written, yet it can be found and has length 0.
  auto empty = ReadOnlyUntypedTable::open(snapshot, "empty", db.mem);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
}

TEST(TableNamespaceTest, SetDirtyStopsTrackingOnlyWithoutSavepoints) {
  NamespaceDb db;
  {
    Writer w(db);
    ASSERT_TRUE(w.tables->open_table(STR_U64).has_value());
    // The policy is guarded by this mutex, so it is read under the lock.
    std::lock_guard lock(w.allocated->mutex);
    // No savepoint exists, so the first open may stop the recording of allocated pages.
    EXPECT_EQ(w.allocated->policy.state(), PageTrackerPolicy::State::Ignore);
  }
  // A savepoint is allocated for a transaction id, so the read transaction is registered first.
  const TransactionId snapshot = *db.tracker->register_read_transaction(*db.mem);
  const SavepointId savepoint = db.tracker->allocate_savepoint(snapshot);
  {
    Writer w(db);
    ASSERT_TRUE(w.tables->open_table(STR_U64).has_value());
    std::lock_guard lock(w.allocated->mutex);
    // While the savepoint exists, the same open must leave tracking on.
    EXPECT_EQ(w.allocated->policy.state(), PageTrackerPolicy::State::Tracking);
  }
  db.tracker->deallocate_savepoint(savepoint, snapshot);
}

TEST(TableNamespaceTest, TablesOfOneTransactionFromSeveralThreads) {
  NamespaceDb db;
  Writer w(db);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value, because it changes while the threads run; the shared
    // writer is captured by reference.
    threads.emplace_back([&, t] {
      // Each thread has its own table name, so no thread meets another's open handle.
      const std::string name = "t" + std::to_string(t);
      for (std::uint64_t round = 0; round < 20; ++round) {
        // The handle closes at the end of each round, which stages the root that the next round
        // starts from.
        auto table = w.tables->open_table(TableDefinition<std::string_view, std::uint64_t>{name});
        ASSERT_TRUE(table.has_value());
        ASSERT_TRUE(table->insert(std::to_string(round), round).has_value());
      }
    });
  }
  // Joining first ensures that the threads have closed their handles before the commit.
  for (auto& th : threads) th.join();
  w.commit();
  auto snapshot = db.snapshot();
  for (int t = 0; t < 4; ++t) {
    auto table = ReadOnlyUntypedTable::open(snapshot, "t" + std::to_string(t), db.mem);
    ASSERT_TRUE(table.has_value());
    // The keys "0" to "19" are distinct, so all 20 inserts must still be there; a root lost
    // between rounds would lower the count.
    EXPECT_EQ(table->len(), 20u);
  }
}

}  // namespace
}  // namespace oskel::testing

namespace oskel::testing {
namespace {

using ScoresTable = Table<std::string_view, std::uint64_t>;

TEST(TableNamespaceDeathTest, ATableMayNotOutliveItsTransaction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Moving the handle into "kept" keeps the table open past the explicit reset, and that reset
  // must abort. "kept" is declared before the writer, so it would outlive the writer as well.
  EXPECT_DEATH(
      {
        NamespaceDb db;
        std::optional<ScoresTable> kept;
        Writer w(db);
        auto table = w.tables->open_table(STR_U64);
        kept.emplace(std::move(*table));
        w.tables.reset();
      },
      "a table outlived its write transaction");
}

}  // namespace
}  // namespace oskel::testing
