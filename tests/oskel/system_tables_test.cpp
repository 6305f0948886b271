// Opening, reading and changing the engine's own tables through a write
// transaction's system namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "namespace_fixture.hpp"

namespace oskel::testing {
namespace {

using Key = TransactionIdWithPagination;

// Each item has two layers: an empty item ends the loop, while a present one is a result that
// holds either the key and value pair or a read error. The key is decoded and copied into the
// vector, so the returned list no longer depends on the range.
std::vector<Key> scan(const SystemTable<Key, PageList>& table) {
  std::vector<Key> keys;
  auto range = table.range(KeyRange::all());
  EXPECT_TRUE(range.has_value());
  while (auto item = range->next()) {
    EXPECT_TRUE(item->has_value());
    keys.push_back(*(*item)->first.value<Value<Key>>());
  }
  return keys;
}

// The first writer opens the table and aborts, the second opens it and commits. Between them the
// system tables are listed again, which shows that the definition made by an open belongs to the
// transaction and disappears with it.
TEST(SystemNamespaceTest, FirstOpenCreatesTheDefinitionAndAbortForgetsIt) {
  NamespaceDb db;
  {
    Writer w(db);
    // Starting a writer leaves the scope clean. Opening a system table for the first time marks it
    // dirty although no row has been written, because the new definition is itself a change.
    EXPECT_FALSE(w.scope->dirty);
    auto table = w.system->open_system_table(SAVEPOINT_TABLE);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    EXPECT_TRUE(w.scope->dirty);
    EXPECT_EQ(table->len(), 0u);
    // Assigning an error destroys the table the variable held, which ends its use of the namespace
    // before the tree is listed and the transaction is aborted. The error itself is not looked at.
    table = tl::unexpected(StorageError::previous_io());  // drops the table
    auto names = w.system->tree().list_tables(TableType::Normal);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"persistent_savepoints"});
    w.abort();
  }
  EXPECT_EQ(*db.snapshot(true).list_tables(TableType::Normal), std::vector<std::string>{});
  {
    Writer w(db);
    // The opened table is a temporary that is destroyed at the end of this statement, so no table
    // is open when commit runs on the next line.
    ASSERT_TRUE(w.system->open_system_table(SAVEPOINT_TABLE).has_value());
    w.commit();
  }
  // Stored with the types of the system table, and no user table appears.
  auto stored = db.snapshot(true).get_table("persistent_savepoints", TableType::Normal,
                                            TableTypes::of<Value<StoredSavepointId>, Value<SerializedSavepoint>>());
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->private_key_type(), TypeName::internal("oskel::SavepointId"));
  // Savepoint ids take a fixed 8 bytes, while the serialized savepoints vary in length and
  // therefore have no stored width.
  EXPECT_EQ((*stored)->fixed_key_width(), 8u);
  EXPECT_EQ((*stored)->fixed_value_width(), std::nullopt);
  EXPECT_EQ(*db.snapshot().list_tables(TableType::Normal), std::vector<std::string>{});
}

TEST(SystemNamespaceTest, RangeScansInKeyOrderAndChangesLastThroughTheCommit) {
  NamespaceDb db;
  {
    Writer w(db);
    auto table = w.system->open_system_table(DATA_FREED_TABLE);
    ASSERT_TRUE(table.has_value());
    // Stored little-endian: (256, 0) is bytewise below (5, 0) but scans after.
    for (const Key k : {Key{6, 0}, Key{5, 1}, Key{256, 0}, Key{5, 0}, Key{5, 2}}) {
      // Reserves 24 bytes in the leaf, has the list set up there and then fills it in place
      // through the slot. After the 2-byte count, 22 bytes remain, which is room for two 8-byte
      // page numbers; one is pushed.
      auto slot = table->insert_reserve(k, 24, PageList::initialize);
      ASSERT_TRUE(slot.has_value());
      PageListMut list(slot->as_mut());
      // The page index repeats the transaction id, so a value read back later can be matched to
      // its key: (256, 0) must hold page index 256.
      list.push(PageNumber{0, static_cast<std::uint32_t>(k.transaction_id), 0});
    }
    EXPECT_EQ(scan(*table), (std::vector<Key>{{5, 0}, {5, 1}, {5, 2}, {6, 0}, {256, 0}}));
    // The bounds are given as encoded keys, and the false makes the upper one exclusive. From (5,
    // 1) up to (6, 0) that leaves (5, 1) and (5, 2); (5, 0) lies below the range and (6, 0) is its
    // open end.
    auto part = table->range(KeyRange::between(Bytes(Value<Key>::as_bytes(Key{5, 1})),
                                               Bytes(Value<Key>::as_bytes(Key{6, 0})), false));
    ASSERT_TRUE(part.has_value());
    std::vector<Key> seen;
    while (auto item = part->next()) seen.push_back(*(*item)->first.value<Value<Key>>());
    EXPECT_EQ(seen, (std::vector<Key>{{5, 1}, {5, 2}}));
    table = tl::unexpected(StorageError::previous_io());  // closes the table
    w.commit();
  }
  // A second transaction opens the same table and must find what the first one committed: the
  // length of 5 and the list stored under the key that is bytewise lowest but numerically last.
  Writer w(db);
  auto table = w.system->open_system_table(DATA_FREED_TABLE);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), 5u);
  auto value = table->get(Key{256, 0});
  ASSERT_TRUE(value.has_value() && value->has_value());
  auto list = (*value)->value<Value<PageList>>();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->len(), 1u);
  EXPECT_EQ(list->get(0), (PageNumber{0, 256, 0}));
}

// Plants definitions under two system table names through the raw table tree, which accepts
// whatever types and kind it is given. Opening them through the system namespace must then report
// corruption instead of an ordinary type or kind mismatch.
TEST(SystemNamespaceTest, DamagedDefinitionIsCorruptedWithTheSystemTableText) {
  NamespaceDb db;
  Writer w(db);
  // A local type with the two functions TableTypes::of needs here, a width and a name. It has no
  // encoding, because no row is inserted into this table.
  struct U64 {
    static std::optional<std::size_t> fixed_width() { return 8; }
    static TypeName type_name() { return TypeName::internal("u64"); }
  };
  ASSERT_TRUE(w.system->tree().get_or_create_table("allocator_state", TableType::Normal, TableTypes::of<U64, U64>()));
  ASSERT_TRUE(w.system->tree().get_or_create_table("next_savepoint_id", TableType::Multimap,
                                                    TableTypes::of<Value<Unit>, Value<StoredSavepointId>>()));
  auto wrong_types = w.system->open_system_table(ALLOCATOR_STATE_TABLE);
  ASSERT_FALSE(wrong_types.has_value());
  EXPECT_EQ(wrong_types.error().to_string(),
            "DB corrupted: Internal error. System table is corrupted: allocator_state is of type Table<u64, u64>");
  // Key and value types are the right ones here, so the table kind is the sole cause of the error.
  auto wrong_kind = w.system->open_system_table(NEXT_SAVEPOINT_TABLE);
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error().to_string(),
            "DB corrupted: Internal error. System table is corrupted: next_savepoint_id is a multimap table");
  // A failed open leaves the namespace free for the next table.
  EXPECT_FALSE(w.system->table_open());
  EXPECT_TRUE(w.system->open_system_table(DATA_ALLOCATED_TABLE).has_value());
}

TEST(SystemNamespaceDeathTest, OneSystemTableAtATime) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, so the
  // abort and the database it leaves behind do not touch this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NamespaceDb db;
        Writer w(db);
        auto first = w.system->open_system_table(DATA_FREED_TABLE);
        auto second = w.system->open_system_table(SYSTEM_FREED_TABLE);
      },
      "another system table is still open");
}

// The system tables' own tree instances: their key widths and orders decide
// splits, merges and scans.
TEST(SystemTreeMutation, PageListTableSplitsAndCollapsesInNumericKeyOrder) {
  NamespaceDb db;
  Writer w(db);
  auto table = w.system->open_system_table(SYSTEM_FREED_TABLE);
  ASSERT_TRUE(table.has_value());
  std::vector<Key> expected;
  for (std::uint64_t t = 1; t <= 400; ++t) {
    // 401 is prime and does not divide 7919, so t from 1 to 400 yields each transaction id from 1
    // to 400 exactly once, in scattered order: 300, 199, 98 and so on. The keys are therefore
    // unique, and ids above 255 make numeric and bytewise order differ.
    const Key k{(t * 7919) % 401, t % 3};
    expected.push_back(k);
    auto slot = table->insert_reserve(k, 40, PageList::initialize);
    ASSERT_TRUE(slot.has_value());
  }
  // This sort uses the key type's own less-than, while the table orders encoded keys with its
  // compare function. The scan below shows that the two agree.
  std::sort(expected.begin(), expected.end());
  const auto shape = check_tree(*db.mem, table->tree().get_root(), layout_of<Key, PageList>());
  EXPECT_GE(shape.depth, 2u);
  EXPECT_EQ(scan(*table), expected);
  // Removing all but one key collapses the tree to a single leaf; removing
  // the last leaves no root.
  for (std::size_t i = 1; i < expected.size(); ++i) {
    // The loop starts at index 1, so the smallest key is the one left over for the single-leaf
    // check.
    auto removed = table->remove(expected[i]);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
  }
  EXPECT_EQ(table->len(), 1u);
  EXPECT_EQ(check_tree(*db.mem, table->tree().get_root(), layout_of<Key, PageList>()).depth, 1u);
  // Removing a key that is already gone succeeds with an empty result and leaves the length alone,
  // so absence is not an error.
  auto absent = table->remove(expected[1]);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(table->len(), 1u);
  ASSERT_TRUE(table->remove(expected[0]).has_value());
  EXPECT_FALSE(table->tree().get_root().has_value());
}

// With Unit as the key type there is just one possible key, so a second insert replaces the value
// instead of adding a row. It hands back the old value, 7, and the length stays 1.
TEST(SystemTreeMutation, NextSavepointIdHoldsOneEntry) {
  NamespaceDb db;
  Writer w(db);
  auto table = w.system->open_system_table(NEXT_SAVEPOINT_TABLE);
  ASSERT_TRUE(table.has_value());
  auto first = table->insert(Unit{}, StoredSavepointId{7});
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  // A changed tree carries this marker in place of a computed checksum until its root is
  // finalised.
  EXPECT_EQ(table->tree().get_root()->checksum, DEFERRED_CHECKSUM);
  auto second = table->insert(Unit{}, StoredSavepointId{8});
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->value<Value<StoredSavepointId>>()->id, 7u);
  EXPECT_EQ(table->len(), 1u);
  EXPECT_EQ((*table->get(Unit{}))->value<Value<StoredSavepointId>>()->id, 8u);
}

TEST(SystemTreeMutation, LargeAllocatorStateValueKeepsItsLeaf) {
  NamespaceDb db;
  Writer w(db);
  auto table = w.system->open_system_table(ALLOCATOR_STATE_TABLE);
  ASSERT_TRUE(table.has_value());
  const std::vector<std::uint8_t> tracker(5000, 0xAB);
  ASSERT_TRUE(table->insert(AllocatorStateKey::region_tracker(), Bytes(tracker)).has_value());
  // With one entry the root is the leaf itself, so this is the page of the 5000-byte pair. It is
  // looked for again among the tree's pages after the other inserts.
  const PageNumber lone = table->tree().get_root()->root;
  // A smaller key goes into a new leaf on the left, a greater one on the
  // right; the large pair's leaf never moves.
  const std::vector<std::uint8_t> small(10, 1);
  ASSERT_TRUE(table->insert(AllocatorStateKey::for_region(256), Bytes(small)).has_value());
  ASSERT_TRUE(table->insert(AllocatorStateKey::for_region(1), Bytes(small)).has_value());
  ASSERT_TRUE(table->insert(AllocatorStateKey::transaction_id(), Bytes(small)).has_value());
  EXPECT_TRUE(check_tree(*db.mem, table->tree().get_root(), layout_of<AllocatorStateKey, Bytes>()).depth >= 2);
  std::vector<PageNumber> pages;
  // The visitor returns a result so that it can report an error to the walk; the empty one means
  // success.
  ASSERT_TRUE(table->tree()
                  .visit_all_pages([&](const PagePath& path) -> tl::expected<void, StorageError> {
                    pages.push_back(path.current_page());
                    return {};
                  })
                  .has_value());
  EXPECT_NE(std::find(pages.begin(), pages.end(), lone), pages.end());
  std::vector<AllocatorStateKey> order;
  auto range = table->range(KeyRange::all());
  while (auto item = range->next()) order.push_back(*(*item)->first.value<Value<AllocatorStateKey>>());
  // The tag decides first, placing regions before the tracker and the tracker before the
  // transaction id. Within the regions the number decides, so 1 precedes 256.
  EXPECT_EQ(order, (std::vector<AllocatorStateKey>{AllocatorStateKey::for_region(1), AllocatorStateKey::for_region(256),
                                                   AllocatorStateKey::region_tracker(),
                                                   AllocatorStateKey::transaction_id()}));
}

}  // namespace
}  // namespace oskel::testing
