// Typed tables: inserts and removals in a write transaction, reads and
// ranges of a snapshot, size limits and changed type definitions.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "namespace_fixture.hpp"

namespace oskel {

//! Two versions of one user type: same name, another width.
struct PointV1 {
  std::uint64_t v = 0;
};
// Four bytes wide where PointV1 has eight. Both specialisations of Value give the type name Point,
// so a stored table can tell the two apart by width but not by name.
struct PointV2 {
  std::uint32_t v = 0;
};
// Lets PointV1 serve as a table key by borrowing the encoding of its one integer. The width, the
// array size in as_bytes and the integer type used to decode have to agree; here all are eight
// bytes.
template <>
struct Value<PointV1> {
  using SelfType = PointV1;
  static std::optional<std::size_t> fixed_width() { return 8; }
  static tl::expected<PointV1, StorageError> from_bytes(Bytes b) { return PointV1{*Value<std::uint64_t>::from_bytes(b)}; }
  static std::array<std::uint8_t, 8> as_bytes(const PointV1& p) { return Value<std::uint64_t>::as_bytes(p.v); }
  static TypeName type_name() { return TypeName::user_defined("Point"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::compare_bytes(a, b); }
};
template <>
struct Value<PointV2> {
  using SelfType = PointV2;
  static std::optional<std::size_t> fixed_width() { return 4; }
  static tl::expected<PointV2, StorageError> from_bytes(Bytes b) { return PointV2{*Value<std::uint32_t>::from_bytes(b)}; }
  static std::array<std::uint8_t, 4> as_bytes(const PointV2& p) { return Value<std::uint32_t>::as_bytes(p.v); }
  // Must equal the name given for PointV1. With a different name, ChangedTypeDefinitionIsReported
  // would no longer present one type whose layout has changed.
  static TypeName type_name() { return TypeName::user_defined("Point"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::compare_bytes(a, b); }
};

namespace testing {
namespace {

using BytesTable = TableDefinition<Bytes, Bytes>;
constexpr BytesTable BLOBS{"blobs"};
// The tests also open these tables untyped, by the literal names "numbers" and "blobs", so a
// renamed definition needs those strings changed too.
constexpr TableDefinition<std::uint64_t, std::uint64_t> NUMBERS{"numbers"};

// Passes bare lengths to check_insert_sizes, so no buffer of several GiB is needed. Each limit is
// tried at its last accepted length and one byte beyond it. For the pair limit the reported length
// is the sum: 3221225472 + 805306369 = 4026531841. In the last case the message carries the
// value's 3221225473, not the key's 3221225477, which shows the order of the checks.
TEST(TypedTableTest, SizeLimits) {
  struct Case {
    std::uint64_t key;
    std::uint64_t value;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0, MAX_VALUE_LENGTH, std::nullopt},
      {0, MAX_VALUE_LENGTH + 1, "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {MAX_VALUE_LENGTH + 1, 0, "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {MAX_VALUE_LENGTH, MAX_PAIR_LENGTH - MAX_VALUE_LENGTH, std::nullopt},
      {MAX_VALUE_LENGTH, 0x30000001, "The value (length=4026531841) being inserted exceeds the maximum of 3GiB"},
      // The value is checked before the key.
      {MAX_VALUE_LENGTH + 5, MAX_VALUE_LENGTH + 1,
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
  };
  for (const Case& c : cases) {
    auto r = check_insert_sizes(c.key, c.value);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.key << " " << c.value;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), *c.error);
    }
  }
}

// Runs the same operations on the table and on a std::map, and compares the returned old value and
// the length after each one. The map lives across all three transactions, so later rounds also
// check what earlier commits stored.
TEST(TypedTableTest, InsertRemoveAndTheirCountsAgainstAMap) {
  NamespaceDb db;
  std::map<std::uint64_t, std::uint64_t> model;
  for (int round = 0; round < 3; ++round) {
    Writer w(db);
    auto table = w.tables->open_table(NUMBERS);
    ASSERT_TRUE(table.has_value());
    for (std::uint64_t i = 0; i < 600; ++i) {
      // Since 997 is prime and i stays below it, the 600 keys within a round are distinct, and
      // hits come only from earlier rounds. Round 0 stores 446 under key 3122 % 997 = 131; round 1
      // starts at key 131 again and must get 446 back as the old value.
      const std::uint64_t key = (i * 7 + round * 131) % 997;
      // Adding the round shifts which third of the steps removes, so a key written in one round
      // may be overwritten or removed in a later one.
      if ((i + round) % 3 == 0) {
        auto removed = table->remove(key);
        ASSERT_TRUE(removed.has_value());
        const auto it = model.find(key);
        // An assertion rather than an expectation, because the block below dereferences both the
        // removed value and the map iterator.
        ASSERT_EQ(removed->has_value(), it != model.end());
        if (it != model.end()) {
          EXPECT_EQ(*(*removed)->value<Value<std::uint64_t>>(), it->second);
          model.erase(it);
        }
      } else {
        auto old = table->insert(key, i);
        ASSERT_TRUE(old.has_value());
        const auto it = model.find(key);
        ASSERT_EQ(old->has_value(), it != model.end());
        if (it != model.end()) {
          EXPECT_EQ(*(*old)->value<Value<std::uint64_t>>(), it->second);
        }
        model[key] = i;
      }
      ASSERT_EQ(table->len(), model.size());
    }
    // Assigning an error destroys the table held in the expected, so the handle is gone before the
    // commit. The error itself is never looked at.
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  auto snapshot = db.snapshot();
  auto table = ReadOnlyTable<std::uint64_t, std::uint64_t>::open(snapshot, NUMBERS, nullptr, db.mem);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), model.size());
  auto range = table->range_all();
  ASSERT_TRUE(range.has_value());
  auto expected = model.begin();
  // The optional ends the loop and the expected inside it carries a read error, so a failed step
  // is not mistaken for the end of the range.
  while (auto item = range->next()) {
    ASSERT_TRUE(item->has_value());
    ASSERT_NE(expected, model.end());
    EXPECT_EQ(*(*item)->first.value<Value<std::uint64_t>>(), expected->first);
    EXPECT_EQ(*(*item)->second.value<Value<std::uint64_t>>(), expected->second);
    ++expected;
  }
  // Catches a range that stops early; the check inside the loop catches one that runs too long.
  EXPECT_EQ(expected, model.end());
  // From the back, the greatest key first.
  auto back = table->range_all();
  auto last = back->next_back();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(*(*last)->first.value<Value<std::uint64_t>>(), model.rbegin()->first);

  auto untyped = ReadOnlyUntypedTable::open(snapshot, "numbers", db.mem);
  ASSERT_TRUE(untyped.has_value());
  EXPECT_EQ(untyped->len(), model.size());
  auto stats = untyped->stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GE(stats->leaf_page_count, 1u);
}

// Covers a table that was created but never filled, then keeps it open across a later commit to
// show that its contents stay fixed.
TEST(TypedTableTest, EmptyTableAndSnapshotIsolation) {
  NamespaceDb db;
  {
    Writer w(db);
    // The returned table is a temporary destroyed at the end of this statement, so nothing has to
    // be reset before the commit.
    ASSERT_TRUE(w.tables->open_table(BLOBS).has_value());
    w.commit();
  }
  auto snapshot = db.snapshot();
  auto empty = ReadOnlyTable<Bytes, Bytes>::open(snapshot, BLOBS, nullptr, db.mem);
  ASSERT_TRUE(empty.has_value());
  const std::vector<std::uint8_t> key{1, 2, 3};
  auto got = empty->get(Bytes(key));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  auto range = empty->range_all();
  ASSERT_TRUE(range.has_value());
  EXPECT_FALSE(range->next().has_value());
  auto stats = ReadOnlyUntypedTable::open(snapshot, "blobs", db.mem)->stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, TreeStats{});

  // A later commit does not reach a table opened on the earlier snapshot.
  {
    Writer w(db);
    auto table = w.tables->open_table(BLOBS);
    ASSERT_TRUE(table.has_value());
    const std::vector<std::uint8_t> value(700, 9);
    ASSERT_TRUE(table->insert(Bytes(key), Bytes(value)).has_value());
    // The writer sees its own insert before the commit.
    auto in_tx = table->get(Bytes(key));
    ASSERT_TRUE(in_tx.has_value() && in_tx->has_value());
    EXPECT_EQ((*in_tx)->bytes().size(), 700u);
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  EXPECT_FALSE(empty->get(Bytes(key))->has_value());
  // Only a snapshot taken after the second commit shows the new entry.
  auto fresh = ReadOnlyTable<Bytes, Bytes>::open(db.snapshot(), BLOBS, nullptr, db.mem);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->len(), 1u);
  EXPECT_EQ((*fresh->get(Bytes(key)))->bytes().size(), 700u);
}

TEST(TypedTableTest, RangeBoundsOfEveryKind) {
  NamespaceDb db;
  {
    Writer w(db);
    auto table = w.tables->open_table(NUMBERS);
    ASSERT_TRUE(table.has_value());
    // Stores the even keys 2 to 600, which leaves the odd numbers free to act as bounds that match
    // no entry.
    for (std::uint64_t k = 1; k <= 300; ++k) ASSERT_TRUE(table->insert(k * 2, k).has_value());
    table = tl::unexpected(TableError::storage(StorageError::previous_io()));
    w.commit();
  }
  auto table = ReadOnlyTable<std::uint64_t, std::uint64_t>::open(db.snapshot(), NUMBERS, nullptr, db.mem);
  ASSERT_TRUE(table.has_value());
  struct Case {
    std::optional<std::uint64_t> lower;
    bool lower_included;
    std::optional<std::uint64_t> upper;
    bool upper_included;
    std::uint64_t first;  // expected keys: first, first + 2, ..., last
    std::uint64_t last;
  };
  // Excluding a bound matters only if that key is stored: 10 excluded starts at 12, while 11
  // excluded starts at 12 simply because 11 is absent. Excluding 598 leaves just 600, and
  // excluding 600 leaves nothing.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt, true, 2, 600},
      {10, true, 20, true, 10, 20},
      {10, false, 20, true, 12, 20},
      {10, true, 20, false, 10, 18},
      {10, false, 20, false, 12, 18},
      {11, false, 21, false, 12, 20},  // absent bounds
      {256, false, std::nullopt, true, 258, 600},  // bytewise order would differ here
      {std::nullopt, true, 256, false, 2, 254},
      {598, false, std::nullopt, true, 600, 600},
      {600, false, std::nullopt, true, 0, 0},  // empty
  };
  for (const Case& c : cases) {
    const auto lower = c.lower ? std::optional(Value<std::uint64_t>::as_bytes(*c.lower)) : std::nullopt;
    const auto upper = c.upper ? std::optional(Value<std::uint64_t>::as_bytes(*c.upper)) : std::nullopt;
    KeyRange range;
    if (lower) range.lower = Bytes(*lower);
    if (upper) range.upper = Bytes(*upper);
    // The two inclusion flags travel separately: the upper one inside the KeyRange, the lower one
    // as an argument of range().
    range.upper_included = c.upper_included;
    std::vector<std::uint64_t> expected;
    // A first key of 0 stands for an empty result. Without the test for 0, the case {0, 0} would
    // expect one key, 0.
    for (std::uint64_t k = c.first; k != 0 && k <= c.last; k += 2) expected.push_back(k);
    // A fresh iterator is made for each direction, as the loop below drains it completely.
    for (const bool forward : {true, false}) {
      auto iter = table->range(range, c.lower_included);
      ASSERT_TRUE(iter.has_value());
      std::vector<std::uint64_t> seen;
      while (auto item = forward ? iter->next() : iter->next_back()) {
        ASSERT_TRUE(item->has_value());
        seen.push_back(*(*item)->first.value<Value<std::uint64_t>>());
      }
      // Backward iteration yields descending keys, so they are turned round to match the ascending
      // expectation.
      if (!forward) std::reverse(seen.begin(), seen.end());
      EXPECT_EQ(seen, expected) << (c.lower ? *c.lower : 0) << (forward ? " forward" : " backward");
    }
  }
}

TEST(TypedTableTest, ChangedTypeDefinitionIsReported) {
  NamespaceDb db;
  {
    Writer w(db);
    ASSERT_TRUE(w.tables->open_table(TableDefinition<PointV1, std::uint64_t>{"points"}).has_value());
    w.commit();
  }
  // This transaction is never committed. It stays open while the snapshot below is read, and the
  // stored definition remains that of PointV1.
  Writer w(db);
  auto changed = w.tables->open_table(TableDefinition<PointV2, std::uint64_t>{"points"});
  ASSERT_FALSE(changed.has_value());
  // The message names the stored width, 8, rather than the requested 4.
  EXPECT_EQ(changed.error().kind(), TableError::Kind::TypeDefinitionChanged);
  EXPECT_EQ(changed.error().to_string(),
            "Current definition of Point does not match stored definition (width=Some(8), alignment=1)");
  // Opening for reading has to reject the changed type as well, with the same text as the write
  // path.
  auto read = ReadOnlyTable<PointV2, std::uint64_t>::open(db.snapshot(), TableDefinition<PointV2, std::uint64_t>{"points"},
                                                          nullptr, db.mem);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), changed.error().to_string());
}

}  // namespace
}  // namespace testing
}  // namespace oskel
