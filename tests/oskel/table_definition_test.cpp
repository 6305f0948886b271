/*
 * Pins the stored record of a table definition and the check that compares such a record with the
 * types a caller asks for. One half builds records byte by byte, decodes them and expects either
 * an equal definition or a Corrupted error. The other half hands stored definitions to check_match
 * together with a requested kind and types, and compares the exact error text. Both rely on a
 * helper that builds a rootless, empty definition in which the cases alter just the fields they
 * are about.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/table_definition.hpp"

namespace oskel::tree_store {
namespace {

using page_store::PageNumber;

TypeName bytes_type() { return TypeName::internal("&[u8]"); }
TypeName u64_type() { return TypeName::internal("u64"); }

// The root is absent, the length 0 and the value width variable in every definition made here. The
// defaults describe a table of byte strings for both key and value.
InternalTableDefinition definition(TableType kind, std::optional<std::size_t> key_width = std::nullopt,
                                   std::size_t key_alignment = 1, std::size_t value_alignment = 1,
                                   TypeName key = bytes_type(), TypeName value = bytes_type()) {
  return InternalTableDefinition(kind, std::nullopt, 0, key_width, std::nullopt, key_alignment, value_alignment,
                                 std::move(key), std::move(value));
}

TEST(TableDefinitionTest, EmptyByteTableHasTheSeventySixByteForm) {
  const auto def = definition(TableType::Normal);
  // The leading byte is the table kind: 3 stands for a normal table and, as the next test shows, 4
  // for a multimap table.
  std::vector<std::uint8_t> want = {3};
  // Eight bytes of length, then three optional fields, each with a flag byte in front: the root
  // header with 1 + 32 bytes and the key and value widths with 1 + 4 each. Absent fields still
  // take up their space, so later offsets do not shift.
  want.insert(want.end(), 8, 0);
  want.insert(want.end(), 33, 0);
  want.insert(want.end(), 5, 0);
  want.insert(want.end(), 5, 0);
  // Three little-endian 32-bit numbers: key alignment 1, value alignment 1 and the key name's
  // length of 6, which counts the classification byte and the five characters. They end the fixed
  // part at 1 + 8 + 33 + 5 + 5 + 12 = 64 bytes.
  for (std::uint8_t b : {1, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0}) want.push_back(b);
  // Key name and value name have the same form here, one classification byte and the text. The
  // value name has no length of its own and runs to the end of the record, giving 64 + 6 + 6 = 76.
  for (int i = 0; i < 2; ++i) {
    want.push_back(1);
    for (char c : std::string("&[u8]")) want.push_back(static_cast<std::uint8_t>(c));
  }
  ASSERT_EQ(want.size(), 76U);
  EXPECT_EQ(def.as_bytes(), want);
  auto back = InternalTableDefinition::from_bytes(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, def);
}

TEST(TableDefinitionTest, EveryFieldSurvivesTheStoredForm) {
  // The values are chosen to expose mix-ups: the length has eight different bytes, the checksum
  // uses both 64-bit halves, the two names differ in classification, and the value name has three
  // characters but five bytes in UTF-8.
  const InternalTableDefinition def(TableType::Multimap,
                                    BtreeHeader{PageNumber(2, 77, 3), (page_store::u128{5} << 64) | 9, 1234},
                                    0x0102030405060708ULL, 8, 0, 1, 1, TypeName::user_defined("my::Key"),
                                    TypeName::internal("\xc3\xa9t\xc3\xa9"));
  const auto bytes = def.as_bytes();
  EXPECT_EQ(bytes[0], 4);
  auto back = InternalTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, def);
  // A width of 0 is a real fixed width and must not come back as no width, which is why presence
  // has its own flag.
  EXPECT_EQ(back->fixed_value_width(), std::optional<std::size_t>(0));
}

TEST(TableDefinitionTest, CleanFlagsHideTheBytesBehindThem) {
  auto bytes = definition(TableType::Normal).as_bytes();
  bytes[10] = 0xAA;  // header bytes without the root flag
  bytes[43] = 8;     // key width without its flag
  bytes[50] = 1;     // value width without its flag
  auto back = InternalTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  // Equality with the plain definition shows that the stray bytes are dropped in decoding and do
  // not survive as hidden state.
  EXPECT_EQ(*back, definition(TableType::Normal));
  bytes[9] = 0x80;  // any non-zero flag means present
  back = InternalTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->root().has_value());
}

TEST(TableDefinitionTest, DamagedRecordsAreCorrupted) {
  const auto good = definition(TableType::Normal).as_bytes();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  // The fixed part is 64 bytes long, so 63 is the longest record that cuts into it.
  cases.push_back({"too short", std::vector<std::uint8_t>(good.begin(), good.begin() + 63)});
  // Includes 2 and 5, the direct neighbours of the two valid kinds 3 and 4, as well as both ends
  // of the byte range.
  for (std::uint8_t kind : {0, 1, 2, 5, 255}) {
    auto b = good;
    b[0] = kind;
    cases.push_back({"kind byte", b});
  }
  {
    auto b = good;
    b[60] = 200;  // key name longer than the record
    cases.push_back({"key name length", b});
  }
  {
    auto b = good;
    b[60] = 0;  // empty key name
    cases.push_back({"empty key name", b});
  }
  {
    auto b = good;
    b[64] = 3;  // unknown classification
    cases.push_back({"key classification", b});
  }
  {
    auto b = good;
    // The fixed 64 bytes and the 6-byte key name fit exactly, which leaves nothing for the value
    // name, not even its classification.
    b.resize(70);  // value name missing entirely
    cases.push_back({"value name missing", b});
  }
  {
    auto b = good;
    // Since the value name extends to the end, an appended byte becomes part of it, and 0xFF
    // cannot occur in UTF-8.
    b.push_back(0xFF);  // value name not UTF-8
    cases.push_back({"value name utf8", b});
  }
  for (const auto& c : cases) {
    auto back = InternalTableDefinition::from_bytes(c.bytes);
    ASSERT_FALSE(back.has_value()) << c.what;
    EXPECT_EQ(back.error().kind(), StorageError::Kind::Corrupted) << c.what;
  }
}

TEST(TableDefinitionTest, CheckTextsAndOrder) {
  struct Case {
    const char* what;
    InternalTableDefinition stored;
    TableType requested;
    TypeName key;
    std::optional<std::size_t> key_width;
    const char* text;  // nullptr: success
  };
  // Several cases carry more than one mismatch, and the text shows which check comes first. The
  // kind goes before everything, then the stored alignments, then the type names with their
  // classification, and the width last. For example, "other name" also differs in width, 8 against
  // none, yet the type is what gets reported.
  const std::vector<Case> cases = {
      {"match", definition(TableType::Normal), TableType::Normal, bytes_type(), std::nullopt, nullptr},
      {"multimap opened as normal", definition(TableType::Multimap, std::nullopt, 4, 1, u64_type()),
       TableType::Normal, bytes_type(), std::nullopt, "t is a multimap table"},
      {"normal opened as multimap", definition(TableType::Normal, 8, 4), TableType::Multimap, u64_type(), 8,
       "t is not a multimap table"},
      {"stored key alignment names the stored type", definition(TableType::Normal, 8, 4, 1, u64_type()),
       TableType::Normal, bytes_type(), std::nullopt,
       "Current definition of u64 does not match stored definition (width=Some(8), alignment=4)"},
      {"stored value alignment", definition(TableType::Normal, std::nullopt, 1, 2), TableType::Normal,
       u64_type(), std::nullopt,
       "Current definition of &[u8] does not match stored definition (width=None, alignment=2)"},
      {"other classification", definition(TableType::Normal), TableType::Normal, TypeName::user_defined("&[u8]"),
       std::nullopt, "t is of type Table<&[u8], &[u8]>"},
      {"other name", definition(TableType::Normal, 8, 1, 1, u64_type()), TableType::Normal, bytes_type(),
       std::nullopt, "t is of type Table<u64, &[u8]>"},
      {"stored width names the requested type", definition(TableType::Normal, 8), TableType::Normal, bytes_type(),
       std::nullopt, "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=1)"},
      {"stored variable width", definition(TableType::Normal), TableType::Normal, bytes_type(), 8,
       "Current definition of &[u8] does not match stored definition (width=None, alignment=1)"},
  };
  for (const auto& c : cases) {
    // The encoded form is taken before and compared after the check, so that a check which altered
    // the stored definition would be noticed.
    const auto before = c.stored.as_bytes();
    auto result = c.stored.check_match(c.requested, "t", c.key, c.key_width, bytes_type(), std::nullopt);
    if (c.text == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().to_string(), c.text) << c.what;
    }
    EXPECT_EQ(c.stored.as_bytes(), before) << c.what;
  }
}

// Besides the text, the error carries the table name and both types. They are those of the stored
// definition, u64 for the key, and not the byte string that was requested.
TEST(TableDefinitionTest, TypeMismatchCarriesTheStoredTypes) {
  auto result = definition(TableType::Normal, 8, 1, 1, u64_type())
                    .check_match(TableType::Normal, "t", bytes_type(), std::nullopt, bytes_type(), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TableError::Kind::TableTypeMismatch);
  EXPECT_EQ(result.error().table(), "t");
  EXPECT_EQ(result.error().key(), u64_type());
  EXPECT_EQ(result.error().value(), bytes_type());
  EXPECT_EQ(InternalTableDefinition::type_name(), TypeName::internal("oskel::InternalTableDefinition"));
}

}  // namespace
}  // namespace oskel::tree_store
