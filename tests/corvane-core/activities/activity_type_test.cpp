/*
 * Pins how an ActivityType is written, read, compared, hashed and displayed. A type is either one
 * of a fixed list of names, written as a plain string and a one-byte index, or a custom one that
 * carries a URI and is written as an object. The round-trip tests walk both kinds through JSON
 * text, JSON value and compact bytes. The rule tests then feed malformed input to each reader
 * separately, because the text and value readers differ in what they accept and in how they word
 * errors.
 */
#include <gtest/gtest.h>

#include <unordered_set>
#include <nlohmann/json.hpp>

#include "corvane-core/activities/activity_type.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::activities {
namespace {

using encoding::from_compact;
using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;
using encoding::to_json_value;
using Kind = ActivityType::Kind;

// Builds the tail of the unknown-variant message from kNames, in table order and with Custom
// included: one of `Creation`, `Import`, and so on. The literal list in activity_test.cpp guards
// the table's own contents.
std::string all_names_listed() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < ActivityType::kNames.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += ActivityType::kNames[i];
    out += '`';
  }
  return out;
}

// Every named type reads back from its name and from {"Name":null}, in both
// readers, and travels in the compact shape as its one-byte index.
TEST(ActivityType, EveryNamedTypeRoundTrips) {
  // The bound stops one short of the end because the last name, Custom, is not valid without a
  // URI. With 39 names, i runs from 0 to 37.
  for (std::size_t i = 0; i + 1 < ActivityType::kNames.size(); ++i) {
    const ActivityType t(static_cast<Kind>(i));
    const std::string name(ActivityType::kNames[i]);
    SCOPED_TRACE(name);
    EXPECT_EQ(to_json_text(t), "\"" + name + "\"");
    EXPECT_EQ(to_json_value(t), nlohmann::json(name));
    EXPECT_EQ(from_json_text<ActivityType>(to_json_text(t)), t);
    EXPECT_EQ(from_json_value<ActivityType>(nlohmann::json(name)), t);
    // The writer never produces this map form for a named type, but the readers accept it.
    EXPECT_EQ(from_json_text<ActivityType>("{\"" + name + "\":null}"), t);
    EXPECT_EQ(from_json_value<ActivityType>(nlohmann::json{{name, nullptr}}), t);
    EXPECT_EQ(to_compact(t), encoding::compact::Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(from_compact<ActivityType>(to_compact(t)), t);
    EXPECT_EQ(t.display(), name);
    EXPECT_EQ(t.debug(), name);
  }
  EXPECT_EQ(ActivityType(Kind::MeshLeave).variant_name(), "MeshLeave");
  // The loop takes its indexes from the table, so it would not notice a name inserted in the
  // middle. This fixed 37 would, and such a shift would change the meaning of bytes already
  // written.
  EXPECT_EQ(to_compact(ActivityType(Kind::MeshLeave)), encoding::compact::Bytes{37});
}

TEST(ActivityType, CustomRoundTripsInEveryShape) {
  // The URIs cover an empty one, one equal to a variant name, and one whose characters need
  // escaping in JSON.
  for (const std::string uri : {"https://example.org/types#Tune", "", "Creation", "quote \" and \\"}) {
    SCOPED_TRACE(uri);
    const auto t = ActivityType::custom(uri);
    const nlohmann::json value = {{"Custom", {{"type_uri", uri}}}};
    EXPECT_EQ(to_json_value(t), value);
    // dump() sorts keys, but each object here has a single key, so it can stand in for the text
    // writer's output.
    EXPECT_EQ(to_json_text(t), value.dump());
    EXPECT_EQ(from_json_text<ActivityType>(to_json_text(t)), t);
    EXPECT_EQ(from_json_value<ActivityType>(value), t);
    const auto bytes = to_compact(t);
    EXPECT_EQ(bytes.size(), encoding::compact_size(t));
    // 38 is the index of Custom; the URI follows as a length and its bytes, so the empty URI gives
    // just 38, 0.
    EXPECT_EQ(bytes[0], 38);
    EXPECT_EQ(from_compact<ActivityType>(bytes), t);
    // Displayed as the URI alone, even when it equals a variant name.
    EXPECT_EQ(t.display(), uri);
  }
  // display() gives the same text for these two, so equality must rest on the variant and not on
  // the displayed name.
  EXPECT_NE(ActivityType::custom("Creation"), ActivityType(Kind::Creation));
  EXPECT_EQ(ActivityType::custom("a\"b\n").debug(), "Custom { type_uri: \"a\\\"b\\n\" }");
}

TEST(ActivityType, EqualityAndHash) {
  // The named kinds convert implicitly to ActivityType. None of the five entries equals another,
  // so a set of any other size would mean that equality confuses two of them.
  std::unordered_set<ActivityType> set{Kind::Creation, Kind::Import, ActivityType::custom("x"),
                                       ActivityType::custom("y"), ActivityType::custom("")};
  EXPECT_EQ(set.size(), 5u);
  EXPECT_TRUE(set.contains(ActivityType::custom("x")));
  EXPECT_TRUE(set.contains(Kind::Import));
  EXPECT_FALSE(set.contains(ActivityType::custom("Import")));
  // Kind::Custom on its own is the custom type with the empty URI.
  EXPECT_TRUE(set.contains(Kind::Custom));
  // Equal values must hash alike, or an unordered_set could look in the wrong bucket and miss an
  // entry it holds.
  EXPECT_EQ(std::hash<ActivityType>{}(Kind::Custom), std::hash<ActivityType>{}(ActivityType::custom("")));
}

// Covers what may follow the Custom key in JSON text: an object with type_uri, or an array holding
// just the URI.
TEST(ActivityType, CustomBodyRules) {
  struct Case {
    std::string text;
    std::string expected;  // type_uri read, or the error message
    bool ok;
  };
  // Columns mark where the reader gave up. The duplicate is caught at the closing quote of the
  // second key, column 36, before its value is read. In the last case the body itself is valid,
  // but the outer map may hold only one key.
  const Case cases[] = {
      {R"({"Custom":{"type_uri":"u","extra":[1,{"a":null}]}})", "u", true},
      {R"({"Custom":{"extra":1,"type_uri":"u"}})", "u", true},
      {R"({"Custom":["u"]})", "u", true},
      {R"({"Custom":{}})", "missing field `type_uri` at line 1 column 12", false},
      {R"({"Custom":{"type_uri":"a","type_uri":"b"}})", "duplicate field `type_uri` at line 1 column 36", false},
      {R"({"Custom":{"type_uri":1}})", "invalid type: integer `1`, expected a string at line 1 column 23", false},
      {R"({"Custom":[]})",
       "invalid length 0, expected struct variant ActivityType::Custom with 1 element at line 1 column 12", false},
      {R"({"Custom":["u","v"]})", "trailing characters at line 1 column 16", false},
      {R"({"Custom":"u"})",
       "invalid type: string \"u\", expected struct variant ActivityType::Custom at line 1 column 13", false},
      {R"({"Custom":null})", "invalid type: null, expected struct variant ActivityType::Custom at line 1 column 14",
       false},
      {R"("Custom")", "invalid type: unit variant, expected struct variant at line 1 column 8", false},
      {R"({"Custom":{"type_uri":"u"},"x":1})", "expected value at line 1 column 26", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = from_json_text<ActivityType>(c.text);
    if (c.ok) {
      ASSERT_TRUE(t.has_value()) << t.error().to_string();
      EXPECT_EQ(*t, ActivityType::custom(c.expected));
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().to_string(), c.expected);
    }
  }
}

// The value reader is stricter than the text reader: it refuses the array body ["u"] that
// CustomBodyRules accepts. Its errors carry no line or column, as there is no text to point into.
TEST(ActivityType, ValueReaderRules) {
  struct Case {
    nlohmann::json value;
    std::string error;
  };
  // A map must have exactly one key, so both zero and two keys fail alike. Under a named type only
  // null is allowed; even an empty object is refused.
  const Case cases[] = {
      {{{"Custom", nlohmann::json::array({"u"})}}, "invalid type: sequence, expected struct variant"},
      {{{"Custom", "u"}}, "invalid type: string \"u\", expected struct variant"},
      {{{"Custom", nlohmann::json::object()}}, "missing field `type_uri`"},
      {"Custom", "invalid type: unit variant, expected struct variant"},
      {{{"Creation", nullptr}, {"Import", nullptr}}, "invalid value: map, expected map with a single key"},
      {nlohmann::json::object(), "invalid value: map, expected map with a single key"},
      {3, "invalid type: integer `3`, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
      {nlohmann::json::array({"Creation"}), "invalid type: sequence, expected string or map"},
      {{{"Creation", nlohmann::json::object()}}, "invalid type: map, expected unit"},
      {{{"Creation", 1}}, "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto t = from_json_value<ActivityType>(c.value);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().to_string(), c.error);
  }
}

TEST(ActivityType, NamesOutsideTheListAreRefusedWithTheFullList) {
  // These differ from real names by case, underscore or space, or are absent from the list, which
  // shows that matching is exact, with no folding.
  for (const std::string name : {"creation", "machine_learning", "Machine Learning", "MACHINELEARNING", "Other", ""}) {
    SCOPED_TRACE(name);
    const std::string expected = "unknown variant `" + name + "`, expected " + all_names_listed();
    auto text = from_json_text<ActivityType>("\"" + name + "\"");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), expected);
    // The text reader was given a bare string and this one a map key, yet both must produce the
    // same message.
    auto value = from_json_value<ActivityType>(nlohmann::json{{name, nullptr}});
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message(), expected);
  }
  // Input that is neither string nor map is refused by its JSON type. Only the start and end of
  // the message are checked because the middle names the type found, which differs for each input.
  for (const std::string text : {"3", "null", "[\"Creation\"]", "true"}) {
    SCOPED_TRACE(text);
    auto t = from_json_text<ActivityType>(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().message().starts_with("invalid type: ")) << t.error().message();
    EXPECT_TRUE(t.error().message().ends_with(", expected enum ActivityType")) << t.error().message();
  }
}

TEST(ActivityType, CompactFailures) {
  struct Case {
    encoding::compact::Bytes bytes;
    std::string error;
  };
  // 0xFB 0x00 0x01 encodes 256. Cut down to one byte it would become 0 and pass as Creation, so
  // the index must be checked at full width. The cases starting with 38 break the URI: no length,
  // a length of 2 with one byte present, and a byte that is not valid UTF-8.
  const Case cases[] = {
      {{39}, "invalid value: integer `39`, expected variant index 0 <= i < 39"},
      {{0xFB, 0x00, 0x01}, "invalid value: integer `256`, expected variant index 0 <= i < 39"},
      {{}, "io error: unexpected end of file"},
      {{38}, "io error: unexpected end of file"},
      {{38, 2, 'a'}, "io error: unexpected end of file"},
      {{38, 1, 0xFF}, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0, 0}, "Slice had bytes remaining after deserialization"},
  };
  for (const auto& c : cases) {
    auto t = from_compact<ActivityType>(c.bytes);
    ASSERT_FALSE(t.has_value()) << c.error;
    EXPECT_EQ(t.error().message(), c.error);
  }
}

}  // namespace
}  // namespace corvane::core::activities
