// The table of tables: lookups with the kind and type checks, creation,
// listing, deletion and renaming, staged roots seen by every lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "table_tree_fixture.hpp"

namespace oskel::testing {
namespace {

using Names = std::vector<std::string>;

// Inserts [from, to) with each number as key and value. A failed assertion leaves only this
// helper, so the caller goes on.
void fill(BtreeMut& t, int from, int to) {
  for (int i = from; i < to; ++i) {
    const ByteString k = be64(static_cast<std::uint64_t>(i));
    ASSERT_TRUE(t.insert(as_bytes(k), as_bytes(k)).has_value());
  }
}

// Returns a set, so order and repeated visits are lost. A caller that cares about duplicates has
// to compare sizes separately.
std::set<PageNumber> pages_of(TransactionalMemory& mem, const std::optional<BtreeHeader>& root) {
  std::set<PageNumber> out;
  EXPECT_TRUE(UntypedBtree(root, mem, std::nullopt, std::nullopt)
                  .visit_all_pages([&](const PagePath& p) {
                    // The comma operator drops the result of the insert, and the lambda returns
                    // the success value on its right.
                    return out.insert(p.current_page()), tl::expected<void, StorageError>();
                  })
                  .has_value());
  return out;
}

TEST(TableTreeTest, WithoutARootNothingIsFound) {
  TablesFixture fx;
  EXPECT_EQ(fx.tables->get_table_untyped("t", TableType::Normal).value(), std::nullopt);
  EXPECT_EQ(fx.tables->list_tables(TableType::Normal).value(), Names{});
  // Deleting an absent table is an ordinary false, not an error.
  EXPECT_EQ(fx.tables->delete_table("t", TableType::Normal).value(), false);
  auto view = TableTree::create(std::nullopt, page_store::PageHint::None, nullptr, fx.mem);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->get_table("t", TableType::Multimap, BYTES_TABLE).value(), std::nullopt);
  EXPECT_EQ(view->list_tables(TableType::Multimap).value(), Names{});
  // Neither the lookups nor the failed deletion may create a root for the table of tables.
  EXPECT_FALSE(fx.tables->get_root().has_value());
}

TEST(TableTreeTest, CreateStoresAnEmptyDefinitionAndStagedRootsWin) {
  TablesFixture fx;
  auto created = fx.tables->get_or_create_table("ids", TableType::Normal, U64_TABLE);
  ASSERT_TRUE(created.has_value());
  // A new table has no root page and length 0.
  EXPECT_EQ(*created, TableRoot{});
  // Stored at once: a read-only view over the current root sees it.
  auto view = TableTree::create(fx.tables->get_root(), page_store::PageHint::None, nullptr, fx.mem);
  ASSERT_TRUE(view.has_value());
  const auto stored = view->get_table("ids", TableType::Normal, U64_TABLE).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, InternalTableDefinition(TableType::Normal, std::nullopt, 0, 8, 8, 1, 1, TypeName::internal("u64"),
                                             TypeName::internal("u64")));
  // The second call finds the stored definition with matching types and returns its root instead
  // of creating the table again.
  EXPECT_EQ(fx.tables->get_or_create_table("ids", TableType::Normal, U64_TABLE).value(), TableRoot{});

  // Closing the table with data stages its root; every writable lookup
  // answers it, the stored definition keeps the old one.
  BtreeMut t = fx.table(*created, U64_TABLE);
  fill(t, 0, 5);
  // Only the staged root changes here. The stored definition is not rewritten, so the view opened
  // above still reads the old one.
  fx.tables->stage_update_table_root("ids", t.get_root(), 5);
  const TableRoot staged{t.get_root(), 5};
  EXPECT_EQ(fx.tables->get_or_create_table("ids", TableType::Normal, U64_TABLE).value(), staged);
  EXPECT_EQ(fx.tables->get_table_untyped("ids", TableType::Normal).value()->root(), staged.root);
  EXPECT_EQ(fx.tables->get_table("ids", TableType::Normal, U64_TABLE).value()->length(), 5u);
  EXPECT_EQ(view->get_table_untyped("ids", TableType::Normal).value()->root(), std::nullopt);
  // A staged root of nullopt is an answer in its own right: it replaces the earlier staged root
  // and makes the table empty again.
  fx.tables->stage_update_table_root("ids", std::nullopt, 0);
  EXPECT_EQ(fx.tables->get_or_create_table("ids", TableType::Normal, U64_TABLE).value(), TableRoot{});
}

TEST(TableTreeTest, KindAndTypeChecks) {
  TablesFixture fx;
  ASSERT_TRUE(fx.tables->get_or_create_table("plain", TableType::Normal, BYTES_TABLE).has_value());
  ASSERT_TRUE(fx.tables->get_or_create_table("multi", TableType::Multimap, BYTES_TABLE).has_value());
  // Remembered before the refused calls, to compare with the root after them.
  const auto root = fx.tables->get_root();

  struct Case {
    const char* what;
    tl::expected<void, TableError> result;
    const char* text;
  };
  // Drops the value of a result, so that calls with different return types fit one field.
  const auto strip = [](auto r) -> tl::expected<void, TableError> {
    if (!r) return tl::unexpected(r.error());
    return {};
  };
  // Every call here must be refused. They run in order while the array is built, so one that
  // succeeded by mistake could alter what the later ones see.
  const Case cases[] = {
      {"create multimap as normal", strip(fx.tables->get_or_create_table("multi", TableType::Normal, BYTES_TABLE)),
       "multi is a multimap table"},
      {"create normal as multimap", strip(fx.tables->get_or_create_table("plain", TableType::Multimap, BYTES_TABLE)),
       "plain is not a multimap table"},
      {"get other types", strip(fx.tables->get_table("plain", TableType::Normal, U64_TABLE)),
       "plain is of type Table<&[u8], &[u8]>"},
      {"get other kind", strip(fx.tables->get_table_untyped("plain", TableType::Multimap)),
       "plain is not a multimap table"},
      {"delete other kind", strip(fx.tables->delete_table("multi", TableType::Normal)), "multi is a multimap table"},
      {"rename other kind", fx.tables->rename_table("multi", "x", TableType::Normal), "multi is a multimap table"},
      {"rename onto the other kind", fx.tables->rename_table("plain", "multi", TableType::Normal),
       "multi is a multimap table"},
      {"rename absent", fx.tables->rename_table("none", "x", TableType::Normal), "Table 'none' does not exist"},
      {"rename onto existing", fx.tables->rename_table("multi", "multi", TableType::Multimap),
       "Table 'multi' already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().to_string(), c.text);
  }
  EXPECT_EQ(fx.tables->get_root(), root);  // nothing was written
}

TEST(TableTreeTest, ListsOneKindInBytewiseOrder) {
  TablesFixture fx;
  // The names go in unsorted and include the empty name, a control character and a two-byte UTF-8
  // character.
  for (const char* name : {"b", "a", "ab", "B", "\xC3\xA9", "", "a\x01"}) {
    ASSERT_TRUE(fx.tables->get_or_create_table(name, TableType::Normal, BYTES_TABLE).has_value());
  }
  for (const char* name : {"aa", "m"}) {
    ASSERT_TRUE(fx.tables->get_or_create_table(name, TableType::Multimap, BYTES_TABLE).has_value());
  }
  // A prefix sorts before its extensions and bytes compare as unsigned: "a" comes before "a\x01",
  // that before "ab" because 0x01 is less than 'b', and 0xC3 comes last. The multimap "aa" would
  // sort between "a\x01" and "ab" and has to be skipped.
  EXPECT_EQ(fx.tables->list_tables(TableType::Normal).value(), (Names{"", "B", "a", "a\x01", "ab", "b", "\xC3\xA9"}));
  EXPECT_EQ(fx.tables->list_tables(TableType::Multimap).value(), (Names{"aa", "m"}));
}

TEST(TableTreeTest, DeleteListsTheNewestPagesOnce) {
  TablesFixture fx(512);
  EXPECT_EQ(fx.tables->delete_table("gone", TableType::Normal).value(), false);
  const auto r = fx.tables->get_or_create_table("t", TableType::Normal, U64_TABLE).value();
  BtreeMut t = fx.table(r, U64_TABLE);
  fill(t, 0, 100);
  // The new pages are known only through this staged root. A deletion that followed the stored
  // definition would find an empty table and list nothing.
  fx.tables->stage_update_table_root("t", t.get_root(), 100);
  // Collected before the deletion, while the tree can still be walked.
  const std::set<PageNumber> expected = pages_of(*fx.mem, t.get_root());
  ASSERT_GT(expected.size(), 3u);
  std::size_t before = 0;
  {
    std::lock_guard lock(fx.freed->mutex);
    // The list may already hold pages from earlier changes, so its length marks where the
    // deletion's own entries begin.
    before = fx.freed->pages.size();
  }
  EXPECT_EQ(fx.tables->delete_table("t", TableType::Normal).value(), true);
  {
    std::lock_guard lock(fx.freed->mutex);
    // Takes just the entries that the deletion added.
    const std::vector<PageNumber> listed(fx.freed->pages.begin() + static_cast<std::ptrdiff_t>(before),
                                         fx.freed->pages.end());
    EXPECT_EQ(std::set<PageNumber>(listed.begin(), listed.end()), expected);
    // The sets being equal rules out missing and foreign pages; the equal sizes also rule out a
    // page listed twice.
    EXPECT_EQ(listed.size(), expected.size());
  }
  EXPECT_EQ(fx.tables->get_table_untyped("t", TableType::Normal).value(), std::nullopt);
  EXPECT_EQ(fx.tables->list_tables(TableType::Normal).value(), Names{});
}

TEST(TableTreeTest, RenameMovesTheStagedRoot) {
  TablesFixture fx;
  const auto r = fx.tables->get_or_create_table("old", TableType::Normal, U64_TABLE).value();
  BtreeMut t = fx.table(r, U64_TABLE);
  fill(t, 0, 3);
  // The root stays staged and unflushed, so the rename has to carry over more than the stored
  // definition.
  fx.tables->stage_update_table_root("old", t.get_root(), 3);
  ASSERT_TRUE(fx.tables->rename_table("old", "new", TableType::Normal).has_value());
  EXPECT_EQ(fx.tables->get_table_untyped("old", TableType::Normal).value(), std::nullopt);
  const auto moved = fx.tables->get_table("new", TableType::Normal, U64_TABLE).value();
  ASSERT_TRUE(moved.has_value());
  // If only the stored definition had moved, the new name would show no root and length 0.
  EXPECT_EQ(moved->root(), t.get_root());
  EXPECT_EQ(moved->length(), 3u);
  EXPECT_EQ(fx.tables->list_tables(TableType::Normal).value(), Names{"new"});
}

TEST(TableTreeTest, DamagedEntriesAreCorrupted) {
  TablesFixture fx;
  // Entries written straight into a tree of the table of tables' layout.
  BtreeMut raw(std::nullopt, nullptr, fx.mem, fx.freed, fx.allocated, TreeLayout{});
  // A valid definition of an empty table, used as it is for the intact entry and as the base for
  // the damaged one.
  const auto good = BYTES_TABLE.definition(TableType::Normal, std::nullopt, 0).as_bytes();
  ByteString bad_kind = good;
  bad_kind[0] = 1;
  const ByteString bad_name{0xFF};
  // An intact entry stands beside the damaged one, so the listing fails although one of its names
  // could be read.
  ASSERT_TRUE(raw.insert(as_bytes(std::string("a")), as_bytes(good)).has_value());
  ASSERT_TRUE(raw.insert(as_bytes(std::string("k")), as_bytes(bad_kind)).has_value());
  auto view = TableTree::create(raw.get_root(), page_store::PageHint::None, nullptr, fx.mem);
  ASSERT_TRUE(view.has_value());
  auto damaged = view->get_table_untyped("k", TableType::Normal);
  ASSERT_FALSE(damaged.has_value());
  // The corruption arrives wrapped: the table error has the kind Storage and holds the storage
  // error with the actual cause.
  EXPECT_EQ(damaged.error().kind(), TableError::Kind::Storage);
  EXPECT_EQ(damaged.error().storage_error().kind(), StorageError::Kind::Corrupted);
  // One unreadable definition fails the whole listing instead of being left out of it.
  EXPECT_FALSE(view->list_tables(TableType::Normal).has_value());

  // Without this removal the listing would fail on the damaged definition again and not on the
  // name.
  ASSERT_TRUE(raw.remove(as_bytes(std::string("k"))).has_value());
  ASSERT_TRUE(raw.insert(as_bytes(bad_name), as_bytes(good)).has_value());
  // The view keeps the root it was created with, so it is built anew to see the changed entries.
  view = TableTree::create(raw.get_root(), page_store::PageHint::None, nullptr, fx.mem);
  auto listed = view->list_tables(TableType::Normal);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().to_string(), "DB corrupted: Table name is not valid UTF-8");
  EXPECT_EQ(view->list_tables(TableType::Multimap).value(), Names{});  // the other kind never decodes it
}

}  // namespace
}  // namespace oskel::testing
