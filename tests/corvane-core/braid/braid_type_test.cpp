/*
 * Pins the written forms of BraidType and its nested SummaryType: JSON text, in-memory JSON value,
 * compact bytes and debug text. A shared list of sample values is sent through each encoder and
 * back, and tables of literal inputs fix which forms the readers accept and the exact message
 * given for those they refuse. Text and value readers are mostly run on the same input, since they
 * share rules but differ on repeated keys and on some nested forms. Expected strings and bytes are
 * written out by hand, so a change that alters reader and writer alike still fails here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/braid_type.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::braid {
namespace {

using encoding::from_compact;
using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;
using encoding::to_json_value;
using types::Timestamp;

// Start and end differ so that a swap of the two shows up in any of the encodings compared against
// this value.
const BraidType kCollection =
    BraidType::Collection{3, SummaryType::Temporal{Timestamp(1), Timestamp(2)}};

// Covers the six braid variants and the five summary variants, so a new variant needs an entry
// here to be round-tripped. The counts sit at width edges of the compact integers: 250 is the last
// to fit one byte, 251 the first that does not, 65536 the first beyond 16 bits, and the maximum
// fills 64. The strings hold a quote, a newline and a non-ASCII letter to exercise escaping, and
// "not-a-did" shows that Did text is carried without a format check.
std::vector<BraidType> every_braid_type() {
  return {
      BraidType{},
      BraidType::Activity{},
      BraidType::Agent{},
      kCollection,
      BraidType::Collection{std::numeric_limits<std::uint64_t>::max(), SummaryType::Session{"s-1"}},
      BraidType::Collection{250, SummaryType::ActivityGroup{"transform"}},
      BraidType::Collection{251, SummaryType::AgentContributions{agents::Did("did:key:a")}},
      BraidType::Collection{65536, SummaryType::Custom{"tag = \"x\"\n"}},
      // start after end is carried as given
      BraidType::Collection{0, SummaryType::Temporal{Timestamp(9), Timestamp(1)}},
      BraidType::Delegation{agents::Did("did:key:a"), agents::Did("not-a-did")},
      BraidType::Slice{"copy", "tholk-ü"},
  };
}

// Entity has index 0 and no fields, so its whole compact form is one zero byte.
TEST(BraidType, DefaultIsEntity) {
  EXPECT_TRUE(BraidType{}.is<BraidType::Entity>());
  EXPECT_EQ(to_json_text(BraidType{}), R"({"type":"Entity"})");
  EXPECT_EQ(to_compact(BraidType{}), encoding::compact::Bytes{0});
}

TEST(BraidType, WrittenShapes) {
  struct Case {
    BraidType type;
    std::string text;   // JSON text: "type" first, fields in order
    std::string value;  // JSON value: keys sorted
  };
  // The largest count guards against a detour through double, which cannot hold
  // 18446744073709551615 exactly and would change the digits.
  const Case cases[] = {
      {BraidType::Agent{}, R"({"type":"Agent"})", R"({"type":"Agent"})"},
      {kCollection, R"({"type":"Collection","member_count":3,"summary_type":{"Temporal":{"start":1,"end":2}}})",
       R"({"member_count":3,"summary_type":{"Temporal":{"end":2,"start":1}},"type":"Collection"})"},
      {BraidType::Delegation{agents::Did("d:a"), agents::Did("d:b")},
       R"({"type":"Delegation","delegate":"d:a","on_behalf_of":"d:b"})",
       R"({"delegate":"d:a","on_behalf_of":"d:b","type":"Delegation"})"},
      {BraidType::Slice{"m", "o"}, R"({"type":"Slice","slice_mode":"m","origin_tholk":"o"})",
       R"({"origin_tholk":"o","slice_mode":"m","type":"Slice"})"},
      {BraidType::Collection{std::numeric_limits<std::uint64_t>::max(), SummaryType::Session{"s"}},
       R"({"type":"Collection","member_count":18446744073709551615,"summary_type":{"Session":{"session_id":"s"}}})",
       R"({"member_count":18446744073709551615,"summary_type":{"Session":{"session_id":"s"}},"type":"Collection"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.type), c.text);
    // nlohmann::json keeps object members in a sorted map, which is why this string differs from
    // the text form: "type" moves behind "member_count", and "end" comes before "start".
    EXPECT_EQ(to_json_value(c.type).dump(), c.value);
  }
}

TEST(BraidType, RoundTripsThroughEveryShape) {
  for (const auto& t : every_braid_type()) {
    // Kept as the label for the later checks too, so a failure in the value or compact form still
    // names the sample in readable form.
    const std::string text = to_json_text(t);
    auto from_text = from_json_text<BraidType>(text);
    // The ASSERT has to come before the dereference below. Its streamed operands are evaluated
    // only on failure, so error() is not called on a successful result.
    ASSERT_TRUE(from_text) << text << ": " << from_text.error().to_string();
    EXPECT_EQ(*from_text, t) << text;
    auto from_value = from_json_value<BraidType>(to_json_value(t));
    ASSERT_TRUE(from_value) << text << ": " << from_value.error().to_string();
    EXPECT_EQ(*from_value, t) << text;
    const auto bytes = to_compact(t);
    // The computed size must equal the number of bytes really written; a field added to the
    // encoder but not to the size calculation fails here.
    EXPECT_EQ(bytes.size(), encoding::compact_size(t)) << text;
    auto from_bytes = from_compact<BraidType>(bytes);
    ASSERT_TRUE(from_bytes) << text << ": " << from_bytes.error().to_string();
    EXPECT_EQ(*from_bytes, t) << text;
  }
}

// The tag may stand anywhere in the object, so fields met before it have to be held until the
// variant is known. Unknown members are skipped, and so is a member belonging to another variant:
// "member_count":-1 is harmless on an Agent, though a Collection refuses it. An array is read by
// position, tag first and then the fields in written order, and the nested summary may use either
// form independently of the outer one.
TEST(BraidType, ReadsAcceptedForms) {
  struct Case {
    std::string json;
    BraidType expected;
  };
  const Case cases[] = {
      {R"({"type":"Agent","x":[1,{"y":null}],"member_count":-1})", BraidType::Agent{}},
      {R"({"z":1,"on_behalf_of":"b","type":"Delegation","delegate":"a","w":{"q":[]}})",
       BraidType::Delegation{agents::Did("a"), agents::Did("b")}},
      {R"(["Slice","m","o"])", BraidType::Slice{"m", "o"}},
      {R"(["Entity"])", BraidType{}},
      {R"(["Collection",3,{"Temporal":[1,2]}])", kCollection},
      {R"({"type":"Collection","summary_type":{"Temporal":[1,2]},"member_count":3})", kCollection},
      {R"({"type":"Collection","member_count":3,"summary_type":{"Temporal":{"end":2,"start":1,"x":0}}})",
       kCollection},
  };
  for (const auto& c : cases) {
    auto t = from_json_text<BraidType>(c.json);
    ASSERT_TRUE(t) << c.json << ": " << t.error().to_string();
    EXPECT_EQ(*t, c.expected) << c.json;
    // Parsing into a value sorts the keys, so the reader meets "member_count" and "summary_type"
    // ahead of "type" here whatever order the text had.
    auto v = from_json_value<BraidType>(nlohmann::json::parse(c.json));
    ASSERT_TRUE(v) << c.json << ": " << v.error().to_string();
    EXPECT_EQ(*v, c.expected) << c.json;
  }
}

TEST(BraidType, ReaderFailures) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Array lengths in the messages leave out the tag: ["Slice"] has length 0 and ["Collection",1]
  // has length 1. Too few elements name the variant that was expected, too many only the element
  // count. A number of the wrong kind, 1.5, is an invalid type, while an integer out of range, -1,
  // is an invalid value. Variant names are case-sensitive, and a bare "Entity" string is refused
  // although ["Entity"] is accepted.
  const Case cases[] = {
      {R"("Entity")", "invalid type: string \"Entity\", expected internally tagged enum BraidTypeJson"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum BraidTypeJson"},
      {R"(null)", "invalid type: null, expected internally tagged enum BraidTypeJson"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum BraidTypeJson"},
      {R"({"member_count":3})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"Entity","type":"Agent"})", "duplicate field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"([null])", "invalid type: null, expected variant identifier"},
      {R"({"type":"entity"})",
       "unknown variant `entity`, expected one of `Entity`, `Activity`, `Agent`, `Collection`, `Delegation`, `Slice`"},
      {R"(["Agent",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"Slice","slice_mode":"a","slice_mode":"b","origin_tholk":"o"})", "duplicate field `slice_mode`"},
      {R"({"type":"Collection"})", "missing field `member_count`"},
      {R"({"type":"Collection","member_count":1})", "missing field `summary_type`"},
      {R"({"type":"Delegation","delegate":"a","on_behalf_of":null})", "invalid type: null, expected a string"},
      {R"(["Slice"])", "invalid length 0, expected struct variant BraidTypeJson::Slice with 2 elements"},
      {R"(["Delegation","a"])", "invalid length 1, expected struct variant BraidTypeJson::Delegation with 2 elements"},
      {R"(["Collection",1])", "invalid length 1, expected struct variant BraidTypeJson::Collection with 2 elements"},
      {R"(["Slice","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"Collection","member_count":"3","summary_type":{"Session":{"session_id":"s"}}})",
       "invalid type: string \"3\", expected u64"},
      {R"({"type":"Collection","member_count":1.5,"summary_type":{"Session":{"session_id":"s"}}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"Collection","member_count":-1,"summary_type":{"Session":{"session_id":"s"}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"Slice","slice_mode":1,"origin_tholk":"o"})", "invalid type: integer `1`, expected a string"},
      // Nested summary types.
      {R"({"type":"Collection","member_count":1,"summary_type":"Session"})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"type":"Collection","member_count":1,"summary_type":"Daily"})",
       "unknown variant `Daily`, expected one of `Session`, `Temporal`, `ActivityGroup`, `AgentContributions`, `Custom`"},
      {R"({"type":"Collection","member_count":1,"summary_type":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Session":{"session_id":"s"},"Custom":{"criteria":"c"}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"Collection","member_count":1,"summary_type":[]})", "invalid type: sequence, expected string or map"},
      {R"({"type":"Collection","member_count":1,"summary_type":null})", "invalid type: null, expected string or map"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Session":null}})",
       "invalid type: null, expected struct variant"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Session":"s"}})",
       "invalid type: string \"s\", expected struct variant"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Temporal":[1]}})",
       "invalid length 1, expected struct variant SummaryType::Temporal with 2 elements"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Custom":[]}})",
       "invalid length 0, expected struct variant SummaryType::Custom with 1 element"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Temporal":[1,2,3]}})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"AgentContributions":["a","b"]}})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Temporal":{"start":1}}})", "missing field `end`"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Temporal":{"start":1,"start":1,"end":2}}})",
       "duplicate field `start`"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Temporal":{"start":-1,"end":2}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"Collection","member_count":1,"summary_type":{"Session":{"session_id":5}}})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto t = from_json_text<BraidType>(c.json);
    ASSERT_FALSE(t) << c.json;
    // Messages are compared whole, so rewording one in the reader means changing it here as well.
    EXPECT_EQ(t.error().message(), c.error) << c.json;
    // Errors from text must also say where they arose; for values only the message is checked.
    EXPECT_TRUE(t.error().position().has_value()) << c.json;
    // Parsing into a value drops repeated keys before the reader sees them:
    // {"type":"Entity","type":"Agent"} becomes a valid Agent, so no failure could be expected. The
    // single-key cases are compared for text only; the standalone SummaryType test checks a
    // two-key object as a value.
    if (c.error.starts_with("duplicate") || c.error.find("single key") != std::string::npos) continue;
    auto v = from_json_value<BraidType>(nlohmann::json::parse(c.json));
    ASSERT_FALSE(v) << c.json;
    EXPECT_EQ(v.error().message(), c.error) << c.json;
  }
}

TEST(BraidType, CompactShape) {
  // Byte by byte: variant index 3 for Collection, count 3, summary index 1 for Temporal, then
  // start 1 and end 2. The indexes follow the order of the variants, so reordering them changes
  // the stored form.
  EXPECT_EQ(to_compact(kCollection), (encoding::compact::Bytes{3, 3, 1, 1, 2}));
  EXPECT_EQ(to_compact(BraidType(BraidType::Agent{})), encoding::compact::Bytes{2});
  // 300 does not fit in one byte, so it is written as the marker 251 followed by two little-endian
  // bytes: 44 + 1 * 256 = 300. The last two zeros are the Session index and the length of its
  // empty string.
  const BraidType big = BraidType::Collection{300, SummaryType::Session{""}};
  EXPECT_EQ(to_compact(big), (encoding::compact::Bytes{3, 251, 44, 1, 0, 0}));

  // Pairs on both sides of each width step, where a size calculation is most likely to disagree
  // with the encoder. The string length n % 300 crosses the one-byte limit too: it is 250 for the
  // first count and 251 for the second.
  for (std::uint64_t n : {250ULL, 251ULL, 65535ULL, 65536ULL, 4294967295ULL, 4294967296ULL}) {
    const BraidType t = BraidType::Collection{n, SummaryType::Custom{std::string(n % 300, 'x')}};
    EXPECT_EQ(to_compact(t).size(), encoding::compact_size(t)) << n;
  }

  struct Case {
    encoding::compact::Bytes bytes;
    std::string error;
  };
  // Index 6 is one past Slice and summary index 5 one past Custom. In the third case the marker
  // 0xfd introduces eight bytes holding 4294967296, one more than a 32-bit index can take, so it
  // fails before the range of variants is considered. The last three stop early: before any index,
  // after the first Slice string, and after the count of a Collection.
  const Case cases[] = {
      {{6}, "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {{3, 1, 5, 0}, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {{0xfd, 0, 0, 0, 0, 1, 0, 0, 0}, "Invalid u32 4294967296: you may have a version disagreement?"},
      {{}, "io error: unexpected end of file"},
      {{5, 1, 'm'}, "io error: unexpected end of file"},
      {{3, 1}, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto t = from_compact<BraidType>(c.bytes);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
  // Complete in length, with a one-byte string and an empty one, so the byte 0xff, which cannot
  // occur in UTF-8, is the only ground for refusal.
  auto bad_utf8 = from_compact<BraidType>(encoding::compact::Bytes{5, 1, 0xff, 0});
  EXPECT_FALSE(bad_utf8);

  // The optional braid type of a query filter: a presence byte first.
  auto some = from_compact<std::optional<BraidType>>(encoding::compact::Bytes{1, 2});
  ASSERT_TRUE(some);
  // Two dereferences: the first unwraps the read result, the second the optional inside it.
  EXPECT_EQ(**some, BraidType(BraidType::Agent{}));
  // The second byte would be a valid Agent, so the error comes from the presence byte alone.
  auto bad_tag = from_compact<std::optional<BraidType>>(encoding::compact::Bytes{2, 2});
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().message(), "tag for enum is not valid, found 2");
}

// Strings are quoted and escaped, a Did is wrapped in its type name, and timestamps appear as bare
// numbers. Variants without fields print the name alone, with no braces.
TEST(BraidType, DebugText) {
  EXPECT_EQ(debug_text(BraidType{}), "Entity");
  EXPECT_EQ(debug_text(kCollection), "Collection { member_count: 3, summary_type: Temporal { start: 1, end: 2 } }");
  EXPECT_EQ(debug_text(BraidType(BraidType::Delegation{agents::Did("a"), agents::Did("b\"")})),
            R"(Delegation { delegate: Did("a"), on_behalf_of: Did("b\"") })");
  EXPECT_EQ(debug_text(BraidType(BraidType::Slice{"m", "o"})), R"(Slice { slice_mode: "m", origin_tholk: "o" })");
  EXPECT_EQ(debug_text(SummaryType(SummaryType::AgentContributions{agents::Did("d")})),
            R"(AgentContributions { agent: Did("d") })");
  EXPECT_EQ(debug_text(SummaryType(SummaryType::Custom{"c"})), R"(Custom { criteria: "c" })");
}

// Read on its own from a value, a summary accepts its fields only as an object. The same
// {"Temporal":[1,2]} is accepted inside a Collection, so the two paths must not be merged without
// keeping this difference.
TEST(SummaryType, StandaloneFromValueTakesOnlyObjects) {
  auto ok = from_json_value<SummaryType>(nlohmann::json::parse(R"({"Temporal":{"start":5,"end":1}})"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, SummaryType(SummaryType::Temporal{Timestamp(5), Timestamp(1)}));
  EXPECT_EQ(to_json_value(*ok).dump(), R"({"Temporal":{"end":1,"start":5}})");
  EXPECT_EQ(to_json_text(*ok), R"({"Temporal":{"start":5,"end":1}})");

  auto array = from_json_value<SummaryType>(nlohmann::json::parse(R"({"Temporal":[1,2]})"));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "invalid type: sequence, expected struct variant");
  // The Custom member also lacks its field, yet the message concerns the number of keys, which is
  // therefore judged before the contents.
  auto two = from_json_value<SummaryType>(nlohmann::json::parse(R"({"Session":{"session_id":"a"},"Custom":{}})"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "invalid value: map, expected map with a single key");
  // Builds a JSON string directly, without parsing. The name is a known variant, so the complaint
  // is about the missing fields, not about the name.
  auto bare = from_json_value<SummaryType>(nlohmann::json("Session"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "invalid type: unit variant, expected struct variant");
  auto number = from_json_value<SummaryType>(nlohmann::json(1));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace corvane::core::braid
