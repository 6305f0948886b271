/*
 * Pins how an EntityReference is written and read in JSON text, JSON values and compact bytes. The
 * JSON form has no variant tag, so the reader must infer the variant from keys and value kinds,
 * and the tests fix both that choice and the single message given when nothing fits. The compact
 * form does carry a variant index, and its exact bytes and errors are checked. The remaining tests
 * cover equality, hashing and the debug rendering, which the round-trip test also uses to label
 * its cases.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "round_trip.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/entities/entity_reference.hpp"

namespace corvane::core::entities {
namespace {

using encoding::from_compact;
using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;
using testing::error_message;
using R = EntityReference;

// The text is 71 bytes long, 7 for the prefix and 64 hex digits; the compact layout test depends
// on that length.
const std::string kHash = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// The message names EntityReferenceHuman, not the C++ type, and is compared as exact text, so
// renaming the C++ type must not alter it.
constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum EntityReferenceHuman";

// Matches the four-element array case in the reader test, where the elements stand in this same
// field order.
InlineEntity inline_hello() { return {"text/plain", Encoding::Utf8, "hello", types::ContentHash(kHash)}; }

TEST(EntityReference, EveryVariantSurvivesBothShapes) {
  // Optional fields appear absent, present and present but empty, because an empty string must not
  // come back as an absent one.
  const EntityReference refs[] = {
      R::ById{types::BraidId("urn:braid:" + kHash)},
      R::by_hash(kHash),
      R::ByHash{types::ContentHash(kHash), "image/png"},
      R::ByHash{types::ContentHash(kHash), ""},
      R::by_ledger_entry("tholk-7", types::ContentHash(kHash)),
      R::External{"https://example.org/a", std::nullopt},
      R::External{"https://example.org/a", types::ContentHash(kHash)},
      inline_hello(),
      InlineEntity{"application/octet-stream", Encoding::Base64, "aGk=", types::ContentHash("x")},
      InlineEntity{"", Encoding::Hex, "00ff", types::ContentHash("")},
      R::ById{types::BraidId("")},
  };
  for (const auto& ref : refs) {
    // The label is the debug rendering, so a failure names the variant and its field values.
    std::ostringstream label;
    label << ref;
    testing::expect_round_trip(ref, label.str());
  }
}

TEST(EntityReference, JsonTextCarriesNoTagAndLeavesAbsentOptionalsOut) {
  struct Case {
    EntityReference ref;
    std::string text;
  };
  // Texts are compared character for character, which fixes key order as well as content: tholk_id
  // comes before entry_hash here, although sorting by bytes would swap them.
  const Case cases[] = {
      {R::ById{types::BraidId("urn:braid:x")}, R"({"braid_id":"urn:braid:x"})"},
      {R::by_hash("h"), R"({"data_hash":"h"})"},
      {R::ByHash{types::ContentHash("h"), ""}, R"({"data_hash":"h","mime_type":""})"},
      {R::by_ledger_entry("t", types::ContentHash("h")), R"({"tholk_id":"t","entry_hash":"h"})"},
      {R::External{"u", std::nullopt}, R"({"url":"u"})"},
      {R::External{"u", types::ContentHash("h")}, R"({"url":"u","hash":"h"})"},
      {InlineEntity{"c", Encoding::Hex, "d", types::ContentHash("h")},
       R"({"content_type":"c","encoding":"hex","data":"d","hash":"h"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.ref), c.text);
  // The value form orders keys by bytes.
  EXPECT_EQ(encoding::to_json_value(EntityReference(R::External{"u", types::ContentHash("h")})).dump(),
            R"({"hash":"h","url":"u"})");
}

// The untagged reader takes the first variant, in declaration order, that
// reads; which keys are present and what kind their values are decide.
TEST(EntityReference, ReaderChoosesTheFirstVariantThatReads) {
  struct Case {
    std::string text;
    std::optional<EntityReference> expected;  // nothing: the untagged failure
  };
  // A fault inside one variant only rules that variant out, and the search goes on. With braid_id
  // given twice, ById fails on the duplicate and data_hash then yields ByHash; without data_hash,
  // nothing is left and the read fails. In the same way, a mime_type of 3 spoils ByHash and the
  // url key yields External. Unknown keys do not spoil a match. An array can only become the
  // inline form, and needs exactly four elements.
  const Case cases[] = {
      {R"({"braid_id":"b","data_hash":"h"})", R::ById{types::BraidId("b")}},
      {R"({"url":"u","content_type":"c","encoding":"utf8","data":"d","hash":"h"})",
       R::External{"u", types::ContentHash("h")}},
      {R"({"tholk_id":"t"})", std::nullopt},
      {R"({"tholk_id":"t","url":"u"})", R::External{"u", std::nullopt}},
      {R"({"braid_id":7,"data_hash":"h"})", R::by_hash("h")},
      {R"({"braid_id":7})", std::nullopt},
      {R"({"braid_id":"a","braid_id":"b","data_hash":"h"})", R::by_hash("h")},
      {R"({"braid_id":"a","braid_id":"b"})", std::nullopt},
      {R"({"data_hash":"h","mime_type":null})", R::by_hash("h")},
      {R"({"data_hash":"h","mime_type":3,"url":"u"})", R::External{"u", std::nullopt}},
      {R"({"url":"u","hash":null,"other":[1,{"x":null}]})", R::External{"u", std::nullopt}},
      {R"({"tholk_id":"t","entry_hash":"e"})", R::by_ledger_entry("t", types::ContentHash("e"))},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
      {R"("urn:braid:x")", std::nullopt},
      {"12", std::nullopt},
      {R"(["text/plain","utf8","hello",")" + kHash + R"("])", inline_hello()},
      {R"(["c","utf8","hello"])", std::nullopt},
      {R"(["c","utf8","hello","h","extra"])", std::nullopt},
      {R"(["urn:braid:x"])", std::nullopt},
      {R"({"content_type":"c","encoding":"Utf8","data":"d","hash":"h"})", std::nullopt},
      {R"({"content_type":"c","encoding":"UTF8","data":"d","hash":"h"})", std::nullopt},
      {R"({"content_type":"c","encoding":"utf8","data":"d"})", std::nullopt},
      {R"({"content_type":"c","encoding":{"hex":null},"data":"d","hash":"h"})",
       InlineEntity{"c", Encoding::Hex, "d", types::ContentHash("h")}},
  };
  for (const auto& c : cases) {
    auto got = from_json_text<EntityReference>(c.text);
    // An empty expectation means the read must fail, and with the general message: the reason a
    // particular variant was rejected is not reported.
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_EQ(error_message(got), kNoMatch) << c.text;
    }
  }
  // Text positions point past the value; a JSON value gives none.
  auto text_error = from_json_text<EntityReference>("  {}");
  // The two leading spaces take columns 1 and 2 and the braces columns 3 and 4, so the reported
  // column is that of the closing brace.
  ASSERT_FALSE(text_error);
  EXPECT_EQ(text_error.error().to_string(), std::string(kNoMatch) + " at line 1 column 4");
  auto value_error = from_json_value<EntityReference>(nlohmann::json::object({{"tholk_id", "t"}}));
  ASSERT_FALSE(value_error);
  EXPECT_EQ(value_error.error().to_string(), kNoMatch);
  // Syntax errors are the JSON reader's own.
  EXPECT_EQ(error_message(from_json_text<EntityReference>(R"({"braid_id":)")), "EOF while parsing a value");
}

TEST(EntityReference, EmptyMimeTypeStaysAndNullMimeTypeIsDropped) {
  auto empty = from_json_text<EntityReference>(R"({"data_hash":"h","mime_type":""})");
  ASSERT_TRUE(empty);
  // An empty string counts as present and is written back, while null reads as absent and its key
  // disappears on writing. Merging the two would change the JSON of stored references.
  EXPECT_EQ(to_json_text(*empty), R"({"data_hash":"h","mime_type":""})");
  auto null = from_json_text<EntityReference>(R"({"data_hash":"h","mime_type":null})");
  ASSERT_TRUE(null);
  EXPECT_EQ(to_json_text(*null), R"({"data_hash":"h"})");
}

TEST(EntityReference, CompactLayout) {
  // ByHash with a 71-byte hash and no MIME type: index, length, text, tag.
  const auto bytes = to_compact(R::by_hash(kHash));
  // The sum is 1 index byte, 1 length byte, 71 bytes of text and 1 option tag, 74 in all. 0x47 is
  // 71, and the zero in the last byte marks the MIME type as absent.
  ASSERT_EQ(bytes.size(), 74u);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x47);
  EXPECT_EQ(bytes[73], 0x00);

  using Bytes = encoding::compact::Bytes;
  EXPECT_EQ(to_compact(EntityReference(R::External{"u", types::ContentHash("h")})),
            (Bytes{3, 1, 'u', 1, 1, 'h'}));
  EXPECT_EQ(to_compact(EntityReference(InlineEntity{"c", Encoding::Hex, "d", types::ContentHash("h")})),
            (Bytes{4, 1, 'c', 2, 1, 'd', 1, 'h'}));

  struct Case {
    Bytes bytes;
    std::string message;
  };
  // Each input breaks at one point. Index 5 is one past the last of five variants, and encoding 3
  // one past the last of three. {1, 1, 'h'} stops where the option tag should follow, and a tag of
  // 2 is neither absent (0) nor present (1). {0, 1, 'b', 0} is a complete ById after three bytes,
  // so the fourth is refused instead of ignored.
  const Case failures[] = {
      {{5, 0}, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {{4, 1, 'c', 3, 1, 'd', 1, 'h'}, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {{}, "io error: unexpected end of file"},
      {{1, 1, 'h'}, "io error: unexpected end of file"},
      {{1, 1, 'h', 2}, "tag for enum is not valid, found 2"},
      {{0, 1, 'b', 0}, "Slice had bytes remaining after deserialization"},
      {{0, 0xFE}, "Invalid value (u128 range): you may have a version or configuration disagreement?"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_message(from_compact<EntityReference>(c.bytes)), c.message);

  // A list of references is a count and the references.
  const std::vector<EntityReference> list = {R::by_hash("a"), R::ById{types::BraidId("b")}};
  // Reads as count 2, then 1, 1, 'a', 0 for the hash reference without a MIME type, then 0, 1, 'b'
  // for the id. Nothing separates the elements, so each must consume exactly its own bytes.
  EXPECT_EQ(to_compact(list), (Bytes{2, 1, 1, 'a', 0, 0, 1, 'b'}));
  testing::expect_round_trip(list);
}

TEST(EntityReference, EqualityAndHashFollowEveryField) {
  const EntityReference a = R::ByHash{types::ContentHash("h"), "text/plain"};
  const EntityReference same = R::ByHash{types::ContentHash("h"), "text/plain"};
  // Several of these share the text "h" with a but hold it in a different variant, or differ only
  // in the MIME type, so a comparison that ignored either would fail.
  const EntityReference others[] = {
      R::by_hash("h"),
      R::ByHash{types::ContentHash("h"), ""},
      R::External{"h", std::nullopt},
      R::ById{types::BraidId("h")},
      InlineEntity{"text/plain", Encoding::Utf8, "", types::ContentHash("h")},
  };
  EXPECT_EQ(a, same);
  // Equal values must hash alike for the set below to work. Unequal hashes are not asserted for
  // the others, since collisions are allowed.
  EXPECT_EQ(std::hash<EntityReference>{}(a), std::hash<EntityReference>{}(same));
  std::unordered_set<EntityReference> set = {a, same};
  for (const auto& o : others) {
    EXPECT_NE(a, o);
    set.insert(o);
  }
  // The duplicate of a is absorbed and the five others stay, giving 6; this also requires the
  // others to differ among themselves.
  EXPECT_EQ(set.size(), 1 + std::size(others));
}

TEST(EntityReference, DebugRenderingNamesVariantAndFields) {
  auto render = [](const EntityReference& r) {
    std::ostringstream os;
    os << r;
    return os.str();
  };
  // Absent options print as None and present ones as Some(...), and the inline case nests the
  // struct's own rendering inside the variant name.
  EXPECT_EQ(render(R::by_hash("h")), R"(ByHash { data_hash: "h", mime_type: None })");
  EXPECT_EQ(render(R::External{"u", types::ContentHash("h")}), R"(External { url: "u", hash: Some("h") })");
  EXPECT_EQ(render(InlineEntity{"c", Encoding::Base64, "d", types::ContentHash("h")}),
            R"(Inline(InlineEntity { content_type: "c", encoding: Base64, data: "d", hash: "h" }))");
}

}  // namespace
}  // namespace corvane::core::entities
