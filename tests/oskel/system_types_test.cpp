/*
 * Pins the byte form, order, type names and widths of the keys and values kept in the engine's
 * system tables, and the definitions made from them. Values are encoded and compared with literal
 * bytes, then decoded again, with short or unknown input expected to be refused. Page lists are
 * written through a mutable view and read through a separate one over the same buffer. The table
 * constants are checked in both directions: a definition they create must pass their own check,
 * while altered ones must give an exact corruption text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "oskel/system_types.hpp"

namespace oskel {
namespace {

using Vec = std::vector<std::uint8_t>;

// Copies the encoding into a vector, so that whatever as_bytes returns for a type can be compared
// with literals and passed on to compare and from_bytes.
template <class T>
Vec enc(const T& v) {
  const auto b = Value<T>::as_bytes(v);
  return Vec(b.begin(), b.end());
}

// The form is one tag byte followed by the region number in four little-endian bytes. Region 256
// is thus 0, then 0, 1, 0, 0, and the two entries without a region fill those bytes with zeros.
TEST(SystemTypes, AllocatorStateKeys) {
  EXPECT_EQ(enc(AllocatorStateKey::for_region(1)), (Vec{0, 1, 0, 0, 0}));
  EXPECT_EQ(enc(AllocatorStateKey::for_region(256)), (Vec{0, 0, 1, 0, 0}));
  EXPECT_EQ(enc(AllocatorStateKey::region_tracker()), (Vec{1, 0, 0, 0, 0}));
  EXPECT_EQ(enc(AllocatorStateKey::transaction_id()), (Vec{2, 0, 0, 0, 0}));

  // Region numbers compare as numbers: 256 after 1 although its low byte is 0.
  const std::vector<AllocatorStateKey> sorted = {AllocatorStateKey::for_region(0), AllocatorStateKey::for_region(1),
                                                 AllocatorStateKey::for_region(256),
                                                 AllocatorStateKey::region_tracker(),
                                                 AllocatorStateKey::transaction_id()};
  // Comparing neighbours is enough to pin the whole sequence, provided the order is transitive.
  // The index is printed to show which pair failed.
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_EQ(Value<AllocatorStateKey>::compare(enc(sorted[i]), enc(sorted[i + 1])), std::strong_ordering::less) << i;
  }
  // Only the tag of the tracker and id entries counts.
  EXPECT_EQ(Value<AllocatorStateKey>::compare(Vec{1, 9, 9, 9, 9}, Vec{1, 0, 0, 0, 0}), std::strong_ordering::equal);

  for (const auto& k : sorted) EXPECT_EQ(*Value<AllocatorStateKey>::from_bytes(enc(k)), k);
  // The tag alone is enough for an entry without a region number, so a single byte decodes. A
  // region key needs its four number bytes as well, which is why the three-byte input below is
  // refused.
  EXPECT_EQ(*Value<AllocatorStateKey>::from_bytes(Vec{2}), AllocatorStateKey::transaction_id());
  EXPECT_FALSE(Value<AllocatorStateKey>::from_bytes(Vec{3, 0, 0, 0, 0}));  // unknown tag
  EXPECT_FALSE(Value<AllocatorStateKey>::from_bytes(Vec{0, 1, 0}));        // region cut short
  EXPECT_FALSE(Value<AllocatorStateKey>::from_bytes(Vec{}));
}

TEST(SystemTypes, TransactionIdWithPaginationOrdersByTransactionThenIndex) {
  using T = TransactionIdWithPagination;
  // Two little-endian 64-bit numbers, the transaction id first and the pagination index second, 16
  // bytes together.
  EXPECT_EQ(enc(T{5, 2}), (Vec{5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  // 0x100 encodes with a low byte of 0, so a bytewise sort would put it first. Compared as a
  // number it must come last.
  std::vector<Vec> keys = {enc(T{6, 0}), enc(T{5, 1}), enc(T{0x100, 0}), enc(T{5, 2}), enc(T{5, 0})};
  std::sort(keys.begin(), keys.end(),
            [](const Vec& a, const Vec& b) { return Value<T>::compare(a, b) == std::strong_ordering::less; });
  std::vector<T> order;
  for (const auto& k : keys) order.push_back(*Value<T>::from_bytes(k));
  EXPECT_EQ(order, (std::vector<T>{{5, 0}, {5, 1}, {5, 2}, {6, 0}, {0x100, 0}}));
  // Fifteen bytes are one short of the two numbers, so decoding fails instead of filling in the
  // rest.
  EXPECT_FALSE(Value<T>::from_bytes(Vec(15, 0)));
}

TEST(SystemTypes, PageLists) {
  // The 0xAB filling makes the work of initialize visible: the leading bytes must turn to zero,
  // and the list must then read as empty whatever the rest of the slot contains.
  Vec slot(3202, 0xAB);
  PageList::initialize(slot);
  EXPECT_TRUE(std::all_of(slot.begin(), slot.begin() + 8, [](auto b) { return b == 0; }));
  EXPECT_EQ(PageList::from_bytes(slot)->len(), 0u);

  PageListMut list(slot);
  // Two bytes hold the count and each page number takes eight, so 3202 bytes give (3202 - 2) / 8 =
  // 400 entries.
  EXPECT_EQ(list.capacity(), 400u);
  const std::vector<PageNumber> pages = {PageNumber(0, 5, 0), PageNumber(3, 0x10, 2), PageNumber(1, 0, 9)};
  for (const auto& p : pages) list.push(p);
  EXPECT_EQ(list.len(), 3u);
  // The count is little-endian: three pushes give the bytes 3 and 0.
  EXPECT_EQ(slot[0], 3);
  EXPECT_EQ(slot[1], 0);
  // Decodes the same buffer through the read-only type, which shows that push wrote the stored
  // form directly and that no closing step is needed.
  const auto view = PageList::from_bytes(slot);
  ASSERT_TRUE(view.has_value());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(view->get(i), pages[i]);
    EXPECT_EQ(list.get(i), pages[i]);
  }
  list.clear();
  EXPECT_EQ(PageList::from_bytes(slot)->len(), 0u);

  // A stored count the bytes cannot hold is damage, not a read past the end.
  EXPECT_FALSE(PageList::from_bytes(Vec{3, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // One byte cannot hold the two-byte count. The accepted list below is the smallest with an
  // entry: 2 bytes of count and 8 of page number make exactly 10.
  EXPECT_FALSE(PageList::from_bytes(Vec{0}));
  EXPECT_TRUE(PageList::from_bytes(Vec{1, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SystemTypes, StoredNamesAndWidths) {
  struct Case {
    TypeName name;
    std::optional<std::size_t> width;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value<AllocatorStateKey>::type_name(), Value<AllocatorStateKey>::fixed_width(), "oskel::AllocatorStateKey"},
      {Value<TransactionIdWithPagination>::type_name(), Value<TransactionIdWithPagination>::fixed_width(),
       "oskel::TransactionIdWithPagination"},
      {Value<PageList>::type_name(), Value<PageList>::fixed_width(), "oskel::PageList"},
      {Value<StoredSavepointId>::type_name(), Value<StoredSavepointId>::fixed_width(), "oskel::SavepointId"},
      {Value<SerializedSavepoint>::type_name(), Value<SerializedSavepoint>::fixed_width(),
       "oskel::SerializedSavepoint"},
  };
  // In the same order as the cases above, so a new case needs a width at the same position. The
  // key widths follow from the encodings: 1 + 4 = 5 and 8 + 8 = 16. No value marks a type of
  // varying length.
  const std::vector<std::optional<std::size_t>> widths = {5, 16, std::nullopt, 8, std::nullopt};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].name.name(), cases[i].text);
    // The classification is stored beside the name and takes part in type matching, so a user type
    // with the same text does not match.
    EXPECT_EQ(cases[i].name.classification(), TypeName::Classification::Internal);
    EXPECT_EQ(cases[i].width, widths[i]) << cases[i].text;
  }
  EXPECT_EQ(enc(StoredSavepointId{0x0102}), (Vec{2, 1, 0, 0, 0, 0, 0, 0}));
  // Encoded, 256 starts with 0 and 255 starts with 255, so a plain byte comparison would give the
  // opposite answer.
  EXPECT_EQ(Value<StoredSavepointId>::compare(enc(StoredSavepointId{256}), enc(StoredSavepointId{255})),
            std::strong_ordering::greater);

  // Definitions are looked up by these names. If one changed, an open would miss the table stored
  // under the former name.
  EXPECT_EQ(ALLOCATOR_STATE_TABLE.name, "allocator_state");
  EXPECT_EQ(SAVEPOINT_TABLE.name, "persistent_savepoints");
  EXPECT_EQ(NEXT_SAVEPOINT_TABLE.name, "next_savepoint_id");
  EXPECT_EQ(DATA_FREED_TABLE.name, "data_pages_unreachable");
  EXPECT_EQ(SYSTEM_FREED_TABLE.name, "system_pages_unreachable");
  EXPECT_EQ(DATA_ALLOCATED_TABLE.name, "data_pages_allocated");
  // Checked at compile time: the constants carry their key and value types as member types.
  static_assert(std::is_same_v<decltype(NEXT_SAVEPOINT_TABLE)::Key, Unit>);
  static_assert(std::is_same_v<decltype(ALLOCATOR_STATE_TABLE)::ValueType, Bytes>);
}

TEST(SystemTypes, DefinitionsOfSystemTables) {
  using tree_store::InternalTableDefinition;
  using tree_store::TableType;
  // A new definition has no root and no rows. Its widths, alignments and type names come from the
  // table's key and value types, here a 16-byte key and a page list of varying length.
  const auto fresh = DATA_FREED_TABLE.new_definition();
  EXPECT_EQ(fresh.kind(), TableType::Normal);
  EXPECT_FALSE(fresh.root().has_value());
  EXPECT_EQ(fresh.length(), 0u);
  EXPECT_EQ(fresh.fixed_key_width(), 16u);
  EXPECT_EQ(fresh.fixed_value_width(), std::nullopt);
  EXPECT_EQ(fresh.key_alignment(), 1u);
  EXPECT_EQ(fresh.private_key_type(), TypeName::internal("oskel::TransactionIdWithPagination"));
  EXPECT_EQ(fresh.private_value_type(), TypeName::internal("oskel::PageList"));
  EXPECT_TRUE(DATA_FREED_TABLE.check(fresh).has_value());
  EXPECT_TRUE(NEXT_SAVEPOINT_TABLE.check(NEXT_SAVEPOINT_TABLE.new_definition()).has_value());

  // A stored definition that no writer of these tables produces is damage.
  struct Case {
    InternalTableDefinition stored;
    std::string text;
  };
  // Each case departs from the savepoint table in one respect: the kind, the key's type name, or a
  // key width of 4 where 8 is expected. The text can therefore be traced to a single check.
  const std::vector<Case> cases = {
      {InternalTableDefinition(TableType::Multimap, std::nullopt, 0, 8, std::nullopt, 1, 1,
                               TypeName::internal("oskel::SavepointId"),
                               TypeName::internal("oskel::SerializedSavepoint")),
       "DB corrupted: Internal error. System table is corrupted: persistent_savepoints is a multimap table"},
      {InternalTableDefinition(TableType::Normal, std::nullopt, 0, 8, std::nullopt, 1, 1, TypeName::internal("u64"),
                               TypeName::internal("oskel::SerializedSavepoint")),
       "DB corrupted: Internal error. System table is corrupted: persistent_savepoints is of type "
       "Table<u64, oskel::SerializedSavepoint>"},
      {InternalTableDefinition(TableType::Normal, std::nullopt, 0, 4, std::nullopt, 1, 1,
                               TypeName::internal("oskel::SavepointId"),
                               TypeName::internal("oskel::SerializedSavepoint")),
       "DB corrupted: Internal error. System table is corrupted: Current definition of oskel::SavepointId does not "
       "match stored definition (width=Some(4), alignment=1)"},
  };
  for (const auto& c : cases) {
    const auto checked = SAVEPOINT_TABLE.check(c.stored);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace oskel
