// Multimap tables: stored forms byte for byte, the half-page thresholds
// between inline sets and value subtrees, results and counts, size limits,
// error texts, and a randomised run against std::multimap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "namespace_fixture.hpp"
#include "oskel/multimap_table.hpp"
#include "oskel/tree_store/multimap_format.hpp"

namespace oskel::testing {
namespace {

using BytesMultimap = MultimapTableDefinition<Bytes, Bytes>;
// Keys and values are both of variable width here, so an inline image of this table carries an end
// offset for each value; the fixed-width layout gets its own definition in the first test.
constexpr BytesMultimap M{"m"};

// Parentheses ask for n copies of c; braces would be taken as a list of bytes.
ByteString filled(std::size_t n, std::uint8_t c) { return ByteString(n, c); }

// The result is a view of the string. Given a literal, the temporary string lives only to the end
// of the full expression, so pass the result straight into a call and don't keep it in a variable.
Bytes b(const std::string& s) { return as_bytes(s); }

//! A probe finding `key`: it orders `key` against each stored key it is shown.
KeyProbe probe_of(const ByteString& key) {
  // The key is captured by reference and must outlive the probe. It stands on the left of the
  // comparison: swapping the two sides would reverse the order and send the search the wrong way.
  return [&key](Bytes stored) {
    return std::lexicographical_compare_three_way(key.begin(), key.end(), stored.begin(), stored.end());
  };
}

//! The committed outer tree of "m".
Btree outer_tree(NamespaceDb& db) {
  auto snapshot = db.snapshot();
  auto def = snapshot.get_table_untyped("m", TableType::Multimap);
  EXPECT_TRUE(def.has_value() && def->has_value());
  // Opening with the outer layout treats each key's whole collection as one opaque value, so
  // callers see the raw stored bytes and not decoded values.
  auto tree = Btree::create((*def)->root(), page_store::PageHint::None, nullptr, db.mem, multimap_outer_layout<Bytes>());
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

//! The committed stored collection of `key`, empty when the key is absent.
ByteString stored_collection(NamespaceDb& db, Bytes key) {
  auto got = outer_tree(db).get(key);
  EXPECT_TRUE(got.has_value());
  // The bytes are copied out because the guard and the tree end with this call. An empty string
  // can stand for an absent key, since a written collection starts with a form byte.
  return *got ? to_vec((*got)->bytes()) : ByteString{};
}

//! The committed values of `key`, in the order the table gives them.
std::vector<ByteString> values_of(const ReadOnlyMultimapTable<Bytes, Bytes>& table, Bytes key) {
  auto values = table.get(key);
  EXPECT_TRUE(values.has_value());
  std::vector<ByteString> out;
  // Read before the first next(), so that the count promised up front can be held against the
  // number of values really yielded; afterwards remaining() has to be down to zero.
  const std::uint64_t announced = values->remaining();
  while (auto v = values->next()) {
    EXPECT_TRUE(v->has_value()) << v->error().to_string();
    // An empty optional from next() ends the loop normally, while an error arrives inside a filled
    // one. Stop here in that case, as there is no value to read.
    if (!*v) break;
    out.push_back(to_vec((*v)->bytes()));
  }
  EXPECT_EQ(announced, out.size());
  EXPECT_EQ(values->remaining(), 0u);
  return out;
}

ReadOnlyMultimapTable<Bytes, Bytes> read_only(NamespaceDb& db) {
  auto snapshot = db.snapshot();
  auto table = ReadOnlyMultimapTable<Bytes, Bytes>::open(snapshot, M, nullptr, db.mem);
  EXPECT_TRUE(table.has_value()) << table.error().to_string();
  // The table is used after the local snapshot is gone, so callers need to keep only the
  // NamespaceDb alive.
  return std::move(*table);
}

// Works for table and storage errors alike. A call that unexpectedly succeeds yields a text that
// matches no expected message, instead of reading an error that isn't there.
template <class Result>
std::string error_text(const Result& r) {
  return r.has_value() ? "<no error>" : r.error().to_string();
}

enum class Form { Absent, Inline, Subtree };

Form form_of(const ByteString& stored) {
  if (stored.empty()) return Form::Absent;
  // Any first byte other than 1 counts as a subtree, so this sorts collections the table wrote but
  // does not validate them.
  return stored[0] == 1 ? Form::Inline : Form::Subtree;
}

TEST(MultimapTableTest, StoredFormsByteForByte) {
  NamespaceDb db;
  {
    Writer w(db);
    auto table = w.tables->open_multimap_table(M);
    ASSERT_TRUE(table.has_value());
    // insert() returns whether the pair was already present, so false means it was added.
    EXPECT_FALSE(table->insert(b("k1"), b("abc")).value());
    // Inserted out of order: the image keeps them ascending.
    EXPECT_FALSE(table->insert(b("k2"), b("bc")).value());
    EXPECT_FALSE(table->insert(b("k2"), b("a")).value());
    // 2040 bytes plus the 8 bytes of header and offset make 2048, exactly half a page, which is
    // already too much for an inline set.
    const ByteString big = filled(2040, 'z');
    EXPECT_FALSE(table->insert(b("k3"), as_bytes(big)).value());
    // Assigning an error destroys the table handle, so the table is closed before the commit.
    // Which error is used has no meaning. The other tests close their tables the same way.
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  // Form byte 1, then the leaf image: page type 1, a reserved byte, the count in two little-endian
  // bytes, one four-byte end offset per value, then the values. Offsets count from the start of
  // the image, after the form byte: for k1, 4 + 4 + 3 = 11 (0x0B). For k2 the two ends are 4 + 8 +
  // 1 = 13 and 13 + 2 = 15.
  EXPECT_EQ(stored_collection(db, b("k1")), (ByteString{0x01, 0x01, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));
  EXPECT_EQ(stored_collection(db, b("k2")), (ByteString{0x01, 0x01, 0x00, 0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x0F, 0x00,
                                                        0x00, 0x00, 'a', 'b', 'c'}));
  // A value subtree: 3, then the subtree's header, whose checksum the commit
  // made real and whose length counts the key's values.
  const ByteString record = stored_collection(db, b("k3"));
  // One form byte and a 32-byte tree header. The size is asserted first because the header is
  // decoded from these bytes below.
  ASSERT_EQ(record.size(), 33u);
  EXPECT_EQ(record[0], 3);
  const BtreeHeader subtree = BtreeHeader::from_le_bytes(record.data() + 1);
  EXPECT_EQ(subtree.length, 1u);
  EXPECT_NE(subtree.checksum, DEFERRED_CHECKSUM);
  // In a value subtree the set's values are the tree's keys, here of variable width, and the
  // tree's own values have width zero. The outer tree's layout would not fit these pages.
  EXPECT_TRUE(RawBtree(subtree, std::nullopt, std::size_t{0}, *db.mem).verify_checksum().value());

  // Fixed-width values carry no end offsets.
  constexpr MultimapTableDefinition<std::uint64_t, std::uint32_t> FIXED{"fixed"};
  {
    Writer w(db);
    auto table = w.tables->open_multimap_table(FIXED);
    ASSERT_TRUE(table.has_value());
    EXPECT_FALSE(table->insert(1, 7).value());
    EXPECT_FALSE(table->insert(1, 5).value());
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  auto snapshot = db.snapshot();
  auto def = snapshot.get_table_untyped("fixed", TableType::Multimap).value().value();
  // The widths come from the stored definition, 8 bytes for the key and 4 for the value, not from
  // the C++ types of this test.
  EXPECT_EQ(def.fixed_key_width(), 8u);
  EXPECT_EQ(def.fixed_value_width(), 4u);
  auto tree = Btree::create(def.root(), page_store::PageHint::None, nullptr, db.mem,
                            multimap_outer_layout<std::uint64_t>())
                  .value();
  const auto key = Value<std::uint64_t>::as_bytes(1);
  // Inserted as 7 then 5, stored ascending. The known width of 4 marks where each value ends, so
  // the collection takes 1 + 4 + 2 * 4 = 13 bytes.
  EXPECT_EQ(to_vec(tree.get(Bytes(key)).value()->bytes()),
            (ByteString{0x01, 0x01, 0x00, 0x02, 0x00, 5, 0, 0, 0, 7, 0, 0, 0}));
}

TEST(MultimapTableTest, HalfPageThresholds) {
  struct Case {
    std::size_t first;
    std::optional<std::size_t> second;
    Form form;
    std::size_t stored_length;  // inline only
  };
  // 4096-byte pages: half a page is 2048 bytes. One value's image is
  // 8 + its length; two values' 12 + their lengths.
  const Case cases[] = {
      {2039, std::nullopt, Form::Inline, 1 + 2047},
      {2040, std::nullopt, Form::Subtree, 0},
      {0, std::nullopt, Form::Inline, 1 + 8},
      {100, 1935, Form::Inline, 1 + 2047},
      {100, 1936, Form::Subtree, 0},
  };
  // Each pair of cases sits one byte either side of the limit: 8 + 2039 = 2047 stays inline and 8
  // + 2040 = 2048 does not; 12 + 100 + 1935 = 2047 stays inline and one byte more does not. The
  // empty value is a real member of its set and still costs 8 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + (c.second ? "+" + std::to_string(*c.second) : ""));
    NamespaceDb db;
    std::vector<ByteString> expected{filled(c.first, 'b')};
    {
      Writer w(db);
      auto table = w.tables->open_multimap_table(M);
      ASSERT_TRUE(table.has_value());
      ASSERT_FALSE(table->insert(b("k"), as_bytes(expected[0])).value());
      if (c.second) {
        // The second value is made of 'a' and sorts before the first one's 'b', so it goes to the
        // front. The insert below therefore stores expected[0] again, which is now the new value.
        expected.insert(expected.begin(), filled(*c.second, 'a'));
        ASSERT_FALSE(table->insert(b("k"), as_bytes(expected[0])).value());
      }
      table = tl::unexpected(TableError::storage(StorageError::previous_io()));
      w.commit();
    }
    const ByteString stored = stored_collection(db, b("k"));
    EXPECT_EQ(form_of(stored), c.form);
    if (c.form == Form::Inline) {
      EXPECT_EQ(stored.size(), c.stored_length);
    }
    EXPECT_EQ(values_of(read_only(db), b("k")), expected);
  }
}

TEST(MultimapTableTest, ASubtreeReturnsInlineAtTheFirstRemovalThatLeavesLessThanHalfAPage) {
  NamespaceDb db;
  // Images of n 500-byte values take 4 + 504 n bytes: 4 fit, 5 do not.
  std::vector<ByteString> values;
  // The fill bytes ascend from 'a' to 'e', so the vector is already in table order. Four values
  // make 4 + 504 * 4 = 2020 bytes, five make 2524, against a limit of 2048.
  for (std::uint8_t c = 'a'; c < 'a' + 5; ++c) values.push_back(filled(500, c));
  {
    Writer w(db);
    auto table = w.tables->open_multimap_table(M);
    ASSERT_TRUE(table.has_value());
    for (std::size_t i = 0; i < 4; ++i) ASSERT_FALSE(table->insert(b("k"), as_bytes(values[i])).value());
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  EXPECT_EQ(form_of(stored_collection(db, b("k"))), Form::Inline);
  {
    Writer w(db);
    auto table = w.tables->open_multimap_table(M);
    ASSERT_FALSE(table->insert(b("k"), as_bytes(values[4])).value());
    // A duplicate is also recognised once the set has become a subtree, and it leaves the length
    // at 5.
    EXPECT_TRUE(table->insert(b("k"), as_bytes(values[4])).value());
    EXPECT_EQ(table->len(), 5u);
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  const ByteString record = stored_collection(db, b("k"));
  ASSERT_EQ(form_of(record), Form::Subtree);
  // Kept so that the next writer's list of freed pages can be searched for this very page.
  const PageNumber subtree_root = BtreeHeader::from_le_bytes(record.data() + 1).root;
  EXPECT_EQ(BtreeHeader::from_le_bytes(record.data() + 1).length, 5u);
  {
    Writer w(db);
    auto table = w.tables->open_multimap_table(M);
    // Four values are left, 2020 bytes, so this one removal turns the set inline and gives up the
    // subtree. The scope ends without a commit.
    EXPECT_TRUE(table->remove(b("k"), as_bytes(values[2])).value());
    EXPECT_EQ(table->len(), 4u);
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    // The list of freed pages is shared with the writer's trees and is read under its mutex.
    std::lock_guard lock(w.freed->mutex);
    // The subtree's committed root page is released with the commit.
    EXPECT_NE(std::find(w.freed->pages.begin(), w.freed->pages.end(), subtree_root), w.freed->pages.end());
  }
  // That writer aborted: the set is still a subtree. Now for real.
  {
    Writer w(db);
    auto table = w.tables->open_multimap_table(M);
    // Returning true a second time shows that the aborted removal left the value in place.
    EXPECT_TRUE(table->remove(b("k"), as_bytes(values[2])).value());
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  values.erase(values.begin() + 2);
  const ByteString stored = stored_collection(db, b("k"));
  ASSERT_EQ(form_of(stored), Form::Inline);
  // The image is the subtree leaf's used bytes: the same layout an inline
  // set of those values has (the reserved byte aside).
  std::vector<Bytes> views;
  for (const auto& v : values) views.push_back(as_bytes(v));
  // The arguments are the values in order, their total length without header or offsets, and no
  // fixed width. The result includes the form byte: 1 + 2020 = 2021 bytes.
  ByteString expected = inline_collection(views, 4 * 500, std::nullopt);
  ASSERT_EQ(stored.size(), expected.size());
  // Index 2 is the reserved byte, after the form byte and the page type. It is copied over so that
  // the comparison covers all the other bytes.
  expected[2] = stored[2];
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(values_of(read_only(db), b("k")), values);
}

TEST(MultimapTableTest, ResultsAndCounts) {
  NamespaceDb db;
  const ByteString big = filled(2100, 'q');
  {
    Writer w(db);
    auto table = w.tables->open_multimap_table(M);
    ASSERT_TRUE(table.has_value());
    EXPECT_FALSE(table->insert(b("a"), b("1")).value());
    EXPECT_TRUE(table->insert(b("a"), b("1")).value());
    EXPECT_FALSE(table->insert(b("a"), b("2")).value());
    EXPECT_FALSE(table->insert(b("a"), b("3")).value());
    EXPECT_FALSE(table->insert(b("b"), as_bytes(big)).value());
    // The set of "b" is a subtree by now, since 8 + 2100 exceeds the limit, so this short value
    // joins the tree.
    EXPECT_FALSE(table->insert(b("b"), b("x")).value());
    // Already in a subtree set.
    EXPECT_TRUE(table->insert(b("b"), as_bytes(big)).value());
    EXPECT_EQ(table->len(), 5u);
    // The three ways to miss: a value absent from an inline set, a value absent from a subtree,
    // and a key that doesn't exist. None may change the length.
    EXPECT_FALSE(table->remove(b("a"), b("9")).value());
    EXPECT_FALSE(table->remove(b("b"), b("y")).value());
    EXPECT_FALSE(table->remove(b("zz"), b("1")).value());
    EXPECT_EQ(table->len(), 5u);
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  // The outer tree has one entry per key, so it counts 2 where the table's own length counts 5
  // key-value pairs.
  EXPECT_EQ(outer_tree(db).len(), 2u);
  {
    auto table = read_only(db);
    EXPECT_EQ(table.len(), 5u);
    EXPECT_EQ(values_of(table, b("a")), (std::vector<ByteString>{{'1'}, {'2'}, {'3'}}));
    // Order is by bytes and not by length: 2100 times 'q' comes before a single 'x'.
    EXPECT_EQ(values_of(table, b("b")), (std::vector<ByteString>{big, {'x'}}));
    EXPECT_TRUE(values_of(table, b("nope")).empty());
  }
  EXPECT_EQ(form_of(stored_collection(db, b("b"))), Form::Subtree);
  {
    Writer w(db);
    auto table = w.tables->open_multimap_table(M);
    // The only value of a key: the key goes with it.
    EXPECT_TRUE(table->remove(b("b"), as_bytes(big)).value());
    // Removing the big value left only "x", now inline. This takes the last value and the key, so
    // the repeat below finds nothing and the length stops at 5 - 2 = 3.
    EXPECT_TRUE(table->remove(b("b"), b("x")).value());
    EXPECT_FALSE(table->remove(b("b"), b("x")).value());
    EXPECT_EQ(table->len(), 3u);
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  EXPECT_EQ(outer_tree(db).len(), 1u);
  EXPECT_TRUE(stored_collection(db, b("b")).empty());
  EXPECT_EQ(read_only(db).len(), 3u);

  // A table that was created and never written: nothing to yield.
  constexpr BytesMultimap EMPTY{"empty"};
  {
    Writer w(db);
    // The handle is a temporary that dies with this statement, so the table needs no explicit
    // closing before the commit.
    ASSERT_TRUE(w.tables->open_multimap_table(EMPTY).has_value());
    w.commit();
  }
  auto snapshot = db.snapshot();
  auto empty = ReadOnlyMultimapTable<Bytes, Bytes>::open(snapshot, EMPTY, nullptr, db.mem).value();
  EXPECT_EQ(empty.len(), 0u);
  auto none = empty.get(b("a")).value();
  EXPECT_EQ(none.remaining(), 0u);
  EXPECT_FALSE(none.next().has_value());
  auto untyped = ReadOnlyUntypedMultimapTable::open(snapshot, "m", db.mem).value();
  EXPECT_EQ(untyped.len(), 3u);
  // The three values left are inline, so the one outer leaf is the only leaf page.
  EXPECT_EQ(untyped.stats().value().leaf_page_count, 1u);
}

TEST(MultimapTableTest, SizeLimitsChangeNothing) {
  // Never read: the limits are checked before any byte is.
  static const std::uint8_t one = 0;
  struct Case {
    std::size_t key;
    std::size_t value;
    std::string text;
  };
  const Case cases[] = {
      {1, 0xC0000001, "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {0xC0000001, 1, "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {0x30000001, 0xC0000000, "The value (length=4026531841) being inserted exceeds the maximum of 3GiB"},
  };
  NamespaceDb db;
  Writer w(db);
  auto table = w.tables->open_multimap_table(M);
  ASSERT_TRUE(table.has_value());
  // A key or value alone may have up to 0xC0000000 bytes, and the first two cases exceed that by
  // one. In the third each part is within its limit but the sum is not: 805306369 + 3221225472 =
  // 4026531841, and the message reports that sum. With one oversized part it reports that part's
  // length only.
  for (const Case& c : cases) {
    auto r = table->insert(Bytes(&one, c.key), Bytes(&one, c.value));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::ValueTooLarge);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_EQ(table->len(), 0u);
}

TEST(MultimapTableTest, ErrorTexts) {
  NamespaceDb db;
  constexpr TableDefinition<Bytes, Bytes> PLAIN{"t"};
  {
    Writer w(db);
    ASSERT_TRUE(w.tables->open_multimap_table(M).has_value());
    ASSERT_TRUE(w.tables->open_table(PLAIN).has_value());
    w.commit();
  }
  Writer w(db);
  auto first = w.tables->open_multimap_table(M);
  ASSERT_TRUE(first.has_value());
  auto twice = w.tables->open_multimap_table(M);
  ASSERT_FALSE(twice.has_value());
  // rfind with position 0 tests for a prefix; the place named after "at: " is not compared.
  EXPECT_EQ(twice.error().to_string().rfind("Table 'm' already opened at: ", 0), 0u) << twice.error().to_string();
  // Closing the first handle matters for the cases below: with "m" still open they could report
  // that instead of the mismatch of kind or type.
  first = tl::unexpected(TableError::storage(StorageError::previous_io()));

  // Both tables were committed by the earlier writer, so the snapshot sees them although another
  // writer is active.
  auto snapshot = db.snapshot();
  // The calls run while this array is built, before the loop compares anything. Each is expected
  // to fail, so none leaves a table open or deleted for the next.
  const std::pair<std::string, std::string> cases[] = {
      {"m is a multimap table", error_text(w.tables->open_table(TableDefinition<Bytes, Bytes>{"m"}))},
      {"t is not a multimap table", error_text(w.tables->open_multimap_table(BytesMultimap{"t"}))},
      {"m is of type Table<&[u8], &[u8]>",
       error_text(w.tables->open_multimap_table(MultimapTableDefinition<Bytes, std::uint64_t>{"m"}))},
      {"t is not a multimap table",
       error_text(ReadOnlyMultimapTable<Bytes, Bytes>::open(snapshot, BytesMultimap{"t"}, nullptr, db.mem))},
      {"Table 'nope' does not exist",
       error_text(ReadOnlyMultimapTable<Bytes, Bytes>::open(snapshot, BytesMultimap{"nope"}, nullptr, db.mem))},
      {"m is a multimap table", error_text(w.tables->delete_table("m"))},
      {"t is not a multimap table", error_text(w.tables->delete_multimap_table("t"))},
      {"t is not a multimap table", error_text(ReadOnlyUntypedMultimapTable::open(snapshot, "t", db.mem))},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error, text);
  // The refused deletion left "m" in place, and the plain table "t" is not listed.
  EXPECT_EQ(w.tables->list_multimap_tables().value(), std::vector<std::string>{"m"});
}

//! The model keeps each key's values as std::multimap entries, one per value.
using Model = std::multimap<ByteString, ByteString>;

// std::multimap would accept the same pair twice, while the table holds sets. The test therefore
// asks here before it adds to the model.
bool model_has(const Model& model, const ByteString& key, const ByteString& value) {
  const auto [from, to] = model.equal_range(key);
  return std::any_of(from, to, [&](const auto& e) { return e.second == value; });
}

// Erases one entry and returns at once, because the iterator is invalid after the erase. A missing
// value changes nothing, so it can be called whether or not the removal found something.
void model_erase(Model& model, const ByteString& key, const ByteString& value) {
  const auto [from, to] = model.equal_range(key);
  for (auto it = from; it != to; ++it) {
    if (it->second == value) {
      model.erase(it);
      return;
    }
  }
}

std::vector<ByteString> model_values(const Model& model, const ByteString& key) {
  std::vector<ByteString> out;
  const auto [from, to] = model.equal_range(key);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  // Equal keys keep their insertion order in std::multimap. The table yields values in byte order,
  // so the model's must be sorted the same way before the two are compared as sequences.
  std::sort(out.begin(), out.end(), [](const ByteString& x, const ByteString& y) {
    return compare_bytes(as_bytes(x), as_bytes(y)) < 0;
  });
  return out;
}

TEST(MultimapTableTest, RandomisedAgainstStdMultimap) {
  NamespaceDb db;
  Model model;
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 rng(20261215);
  // Uniform over 0 to n - 1. n must be at least 1, as n - 1 would wrap around for zero.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<ByteString> keys;
  for (int i = 0; i < 10; ++i) keys.push_back(to_vec(as_bytes(std::to_string(100 + i))));
  // Short values over a small alphabet (so prefixes of one another meet),
  // some of a few hundred bytes, a few of nearly or over half a page.
  const auto random_value = [&] {
    const std::size_t kind = pick(20);
    // Out of 20 draws, on average 15 give 0 to 11 bytes, 4 give 200 to 699, and one gives 1900 to
    // 2199. That last range straddles 2040, the length from which a single value needs a subtree.
    const std::size_t length = kind < 15 ? pick(12) : kind < 19 ? 200 + pick(500) : 1900 + pick(300);
    ByteString v(length);
    for (auto& c : v) c = static_cast<std::uint8_t>('a' + pick(3));
    return v;
  };
  std::map<ByteString, Form> forms;
  int to_subtree = 0;
  int to_inline = 0;
  for (int round = 0; round < 12; ++round) {
    // In the first six rounds about 70% of the operations insert, in the last six about 30%, so
    // sets first grow past the limit and then shrink back.
    const bool growing = round < 6;
    {
      Writer w(db);
      if (round > 0) {
        // Checks the state that the previous round committed, before this round changes it.
        ASSERT_TRUE(w.tables->tree().verify_checksums().value()) << "round " << round;
      }
      auto table = w.tables->open_multimap_table(M);
      ASSERT_TRUE(table.has_value());
      for (int op = 0; op < 300; ++op) {
        const ByteString& key = keys[pick(keys.size())];
        const std::size_t what = pick(100);
        if (what < (growing ? 70u : 30u)) {
          const ByteString value = random_value();
          const bool had = model_has(model, key, value);
          ASSERT_EQ(table->insert(as_bytes(key), as_bytes(value)).value(), had);
          if (!had) model.emplace(key, value);
        } else if (what < 95) {
          const auto present = model_values(model, key);
          // The empty check comes first, since pick() can't take zero. Otherwise three in four
          // removals name a value that is present, and the rest a random one that may well be
          // missing.
          const ByteString value = present.empty() || pick(4) == 0 ? random_value() : present[pick(present.size())];
          const bool had = model_has(model, key, value);
          // Half the removals name the key by a probe that orders it
          // against the stored keys, as a caller holding it in pieces does.
          const auto removed = pick(2) == 0 ? table->remove_probed(probe_of(key), as_bytes(value))
                                            : table->remove(as_bytes(key), as_bytes(value));
          ASSERT_EQ(removed.value(), had);
          model_erase(model, key, value);
        } else {
          // The whole key, one value at a time in a random order.
          auto present = model_values(model, key);
          // A random order lets a shrinking set fall below half a page at different points. For an
          // absent key the loop has nothing to do.
          std::shuffle(present.begin(), present.end(), rng);
          for (const ByteString& value : present) ASSERT_TRUE(table->remove(as_bytes(key), as_bytes(value)).value());
          model.erase(key);
        }
        ASSERT_EQ(table->len(), model.size());
      }
      table = tl::unexpected(TableError::storage(StorageError::previous_io()));
      w.commit();
    }
    auto table = read_only(db);
    EXPECT_EQ(table.len(), model.size());
    std::size_t present_keys = 0;
    for (const ByteString& key : keys) {
      const auto expected = model_values(model, key);
      ASSERT_EQ(values_of(table, as_bytes(key)), expected) << "round " << round;
      present_keys += expected.empty() ? 0 : 1;
      const ByteString stored = stored_collection(db, as_bytes(key));
      const Form form = form_of(stored);
      ASSERT_EQ(form == Form::Absent, expected.empty());
      if (form == Form::Inline) {
        // The form byte is not part of the image that is measured against half a page.
        EXPECT_LT(stored.size() - 1, 2048u);
      } else if (form == Form::Subtree) {
        // A value subtree whose root is a leaf holds at least half a page.
        const BtreeHeader subtree = BtreeHeader::from_le_bytes(stored.data() + 1);
        EXPECT_EQ(subtree.length, expected.size());
        const auto page = db.mem->get_page(subtree.root).value();
        // Only a leaf root is measured. A branch root means the set spans several pages, so no
        // single page gives its size.
        if (page.memory()[0] == LEAF) {
          EXPECT_GE(LeafAccessor(page.memory(), std::nullopt, std::size_t{0}).total_length().value(), 2048u);
        }
      }
      // A key not seen before counts as absent. Only a direct change between two commits is
      // counted below: a key that goes from inline to absent and later to subtree adds to neither
      // counter, nor does a change undone within one round.
      const Form before = forms.contains(key) ? forms[key] : Form::Absent;
      to_subtree += before == Form::Inline && form == Form::Subtree;
      to_inline += before == Form::Subtree && form == Form::Inline;
      forms[key] = form;
    }
    // Keys without values must leave no entry behind in the outer tree.
    EXPECT_EQ(outer_tree(db).len(), present_keys);
  }
  // The run crossed the threshold both ways.
  EXPECT_GT(to_subtree, 0);
  // Without these two checks, changed odds or lengths could leave the conversions untested while
  // the rest still passed.
  EXPECT_GT(to_inline, 0);
}

}  // namespace
}  // namespace oskel::testing
