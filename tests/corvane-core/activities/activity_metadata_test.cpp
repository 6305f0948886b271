/*
 * Checks the JSON and compact encodings of ActivityMetadata and ActivityTessmark, two records
 * whose fields may all be left out. Values go out through the writers and back through the
 * readers, while hand-written texts and byte lists pin the exact output and the exact errors. The
 * tests share a few sample records and the text of a default tessmark. Fields are written in a
 * fixed order, which the array form and the compact bytes depend on as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "corvane-core/activities/activity_metadata.hpp"
#include "corvane-core/activities/activity_tessmark.hpp"
#include "corvane-core/encoding/api.hpp"
#include "round_trip.hpp"

namespace corvane::core::activities {
namespace {

using encoding::from_compact;
using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;
using encoding::to_json_value;
using Bytes = encoding::compact::Bytes;

// Absent fields are written as null, not left out. The test for non-finite figures compares with
// this text too.
constexpr std::string_view kDefaultTessmarkText =
    R"({"compute_units":null,"storage_bytes":null,"network_bytes":null,"duration_ns":null,)"
    R"("session_ref":null,"compute_task":null,"ledger_entry":null,"niche":null})";

// Sets all eight fields in declaration order. It includes the largest u64, a duration of 0 that
// must stay distinct from an absent one, and a letter outside ASCII.
ActivityTessmark full_tessmark() {
  return ActivityTessmark{2.5, 300, std::numeric_limits<std::uint64_t>::max(), 0, "s-1", "t-1", "e-1", "niche/é"};
}

// The parameters mix nested arrays and objects, null, an empty object and an empty key, since a
// parameter may hold any JSON value.
ActivityMetadata full_metadata() {
  ActivityMetadata m{"tuned", "corvane", "1.2.3", {}};
  m.parameters["nested"] = nlohmann::json::parse(R"([1,{"a":null},"x",true,2.5])");
  m.parameters["empty"] = nlohmann::json::object();
  m.parameters[""] = -7;
  return m;
}

TEST(ActivityMetadata, DefaultsAreWrittenInFull) {
  EXPECT_EQ(to_json_text(ActivityMetadata{}),
            R"({"description":null,"software":null,"software_version":null,"parameters":{}})");
  EXPECT_EQ(to_json_text(ActivityTessmark{}), kDefaultTessmarkText);
  EXPECT_EQ(to_json_value(ActivityTessmark{}).size(), 8u);
  // Parentheses make this four zero bytes: three tags for absent fields and a count of 0 for the
  // parameters. The tessmark below has eight optional fields and so eight zero tags.
  EXPECT_EQ(to_compact(ActivityMetadata{}), Bytes(4, 0));
  EXPECT_EQ(to_compact(ActivityTessmark{}), Bytes(8, 0));
  // Keys match by exact case, so "Description" and "SESSION_REF" are unknown to both records and
  // are skipped. An empty array leaves all fields at their defaults.
  for (const char* text : {"{}", "[]", " [ ] ", R"({"Description":"x","SESSION_REF":"y"})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_json_text<ActivityMetadata>(text), ActivityMetadata{});
    EXPECT_EQ(from_json_text<ActivityTessmark>(text), ActivityTessmark{});
    EXPECT_EQ(from_json_value<ActivityMetadata>(nlohmann::json::parse(text)), ActivityMetadata{});
    EXPECT_EQ(from_json_value<ActivityTessmark>(nlohmann::json::parse(text)), ActivityTessmark{});
  }
}

TEST(ActivityMetadata, RoundTripsInEveryShape) {
  testing::expect_round_trip(ActivityMetadata{});
  testing::expect_round_trip(full_metadata());
  testing::expect_round_trip(ActivityTessmark{});
  testing::expect_round_trip(full_tessmark());
  ActivityTessmark only_compute;
  only_compute.compute_units = -0.0;
  testing::expect_round_trip(only_compute);
  // A nested parameter comes back unchanged.
  auto read = from_json_text<ActivityMetadata>(R"({"parameters":{"p":[1,{"a":null}]}})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // Only parameters was given, yet all four members are written back.
  EXPECT_EQ(to_json_text(*read),
            R"({"description":null,"software":null,"software_version":null,"parameters":{"p":[1,{"a":null}]}})");
}

TEST(ActivityTessmark, AliasesReadIntoTheirFields) {
  auto t = from_json_text<ActivityTessmark>(R"({"morvish_session":"s-1"})");
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  ActivityTessmark expected;
  expected.session_ref = "s-1";
  EXPECT_EQ(*t, expected);
  // An alias is accepted for reading only; the field is written under its own key.
  EXPECT_EQ(to_json_text(*t),
            R"({"compute_units":null,"storage_bytes":null,"network_bytes":null,"duration_ns":null,)"
            R"("session_ref":"s-1","compute_task":null,"ledger_entry":null,"niche":null})");

  // Three aliases and one plain key together show that each alias reaches its own field and does
  // not disturb the others.
  auto all = from_json_value<ActivityTessmark>(
      {{"cindral_task", "t"}, {"dunmere_entry", "e"}, {"morvish_session", "s"}, {"niche", "n"}});
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(all->compute_task, "t");
  EXPECT_EQ(all->ledger_entry, "e");
  EXPECT_EQ(all->session_ref, "s");
  EXPECT_EQ(all->niche, "n");
}

// An alias counts as its field's own key, whichever comes first.
TEST(ActivityTessmark, FieldUnderBothKeysIsADuplicate) {
  struct Case {
    std::string text;
    std::string key;
  };
  // The error names the field's own key even when both members used the alias. A null counts as
  // given, so two null values for niche are still a duplicate.
  const Case cases[] = {
      {R"({"session_ref":"a","morvish_session":"b"})", "session_ref"},
      {R"({"morvish_session":"a","session_ref":"b"})", "session_ref"},
      {R"({"morvish_session":"a","morvish_session":"b"})", "session_ref"},
      {R"({"compute_task":"a","cindral_task":"b"})", "compute_task"},
      {R"({"dunmere_entry":"a","ledger_entry":"b"})", "ledger_entry"},
      {R"({"niche":null,"niche":null})", "niche"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = from_json_text<ActivityTessmark>(c.text);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), "duplicate field `" + c.key + "`");
  }
  // The in-memory value keeps one member per key, but alias and key still clash.
  auto value = from_json_value<ActivityTessmark>({{"ledger_entry", "a"}, {"dunmere_entry", "b"}});
  ASSERT_FALSE(value.has_value());
  // An error from an in-memory value has no position, so its full text is the message alone.
  EXPECT_EQ(value.error().to_string(), "duplicate field `ledger_entry`");
}

TEST(ActivityMetadata, FieldTypeRules) {
  struct Case {
    std::string text;
    // The tables share this struct, and the loops below branch on whether error is empty.
    std::string error;  // empty: reads
  };
  // An integer is accepted where a float is expected, but not the other way round: 1e3 is refused
  // for a u64 although it is a whole number. 18446744073709551615 is the largest u64. One more no
  // longer fits an integer, so it is read as a float and refused with the float's rounded digits.
  const Case tessmark[] = {
      {R"({"compute_units":3})", ""},
      {R"({"compute_units":null,"storage_bytes":null})", ""},
      {R"({"storage_bytes":18446744073709551615})", ""},
      {R"({"storage_bytes":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"duration_ns":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"network_bytes":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 20"},
      {R"({"storage_bytes":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 37"},
      {R"({"compute_units":"3"})", "invalid type: string \"3\", expected f64 at line 1 column 20"},
      {R"({"niche":7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
  };
  for (const auto& c : tessmark) {
    SCOPED_TRACE(c.text);
    auto t = from_json_text<ActivityTessmark>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(t.has_value()) << t.error().to_string();
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().to_string(), c.error);
    }
  }
  // Shows that the integer 3 is stored as 3.0, where the table only showed that it reads.
  EXPECT_EQ(from_json_text<ActivityTessmark>(R"({"compute_units":3})")->compute_units, 3.0);

  // A repeated key is allowed inside parameters, which is an open map, but not for a field of the
  // record. An array may stop early, though a fifth element is too many for four fields. For a
  // wrong scalar the column is its last character; for the unwanted sequence it is 14, just before
  // the bracket.
  const Case metadata[] = {
      {R"({"parameters":null})", "invalid type: null, expected a map at line 1 column 18"},
      {R"({"parameters":[]})", "invalid type: sequence, expected a map at line 1 column 14"},
      {R"({"description":1})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"parameters":{"a":1,"a":2}})", ""},
      {R"(["d","s"])", ""},
      {R"(["d","s",null,{},null])", "trailing characters at line 1 column 18"},
      {R"({"software":"s","software":"s"})", "duplicate field `software` at line 1 column 26"},
  };
  for (const auto& c : metadata) {
    SCOPED_TRACE(c.text);
    auto m = from_json_text<ActivityMetadata>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().to_string();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().to_string(), c.error);
    }
  }
  // Of a parameter key read twice the last value is kept.
  EXPECT_EQ(from_json_text<ActivityMetadata>(R"({"parameters":{"a":1,"a":2}})")->parameters.at("a"), 2);
  // The two elements fill description and software in order, and the remaining fields take their
  // defaults.
  EXPECT_EQ(from_json_text<ActivityMetadata>(R"(["d","s"])"), (ActivityMetadata{"d", "s", std::nullopt, {}}));
}

TEST(ActivityMetadata, WrongShapesInTheRecordsPlace) {
  struct Case {
    nlohmann::json value;
    std::string tessmark_error;
  };
  // The last case has nine elements for eight fields. Being null does not excuse the extra one, as
  // the length itself is refused.
  const Case cases[] = {
      {nullptr, "invalid type: null, expected struct ActivityTessmark"},
      {"x", "invalid type: string \"x\", expected struct ActivityTessmark"},
      {12, "invalid type: integer `12`, expected struct ActivityTessmark"},
      {nlohmann::json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto t = from_json_value<ActivityTessmark>(c.value);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().to_string(), c.tessmark_error);
  }
  // Four fields fit, so the fifth element makes the array too long.
  auto m = from_json_value<ActivityMetadata>(nlohmann::json::array({"d", "s", nullptr, nlohmann::json::object(), 1}));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().to_string(), "invalid length 5, expected fewer elements in array");
  auto n = from_json_value<ActivityMetadata>(nullptr);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().to_string(), "invalid type: null, expected struct ActivityMetadata");
}

// A non-finite compute figure is written as null, so it comes back absent.
TEST(ActivityTessmark, NonFiniteComputeUnitsReadBackAbsent) {
  // JSON has no way to write NaN or an infinity, so all three values must take the same path
  // through null.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    ActivityTessmark t;
    t.compute_units = v;
    EXPECT_EQ(to_json_text(t), kDefaultTessmarkText);
    EXPECT_EQ(from_json_text<ActivityTessmark>(to_json_text(t)), ActivityTessmark{});
    EXPECT_EQ(from_json_value<ActivityTessmark>(to_json_value(t)), ActivityTessmark{});
    // The compact shape keeps the bits.
    auto back = from_compact<ActivityTessmark>(to_compact(t));
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->compute_units.has_value());
    // NaN is unequal even to itself, so the test compares whether each side is NaN instead of
    // comparing the values.
    EXPECT_EQ(std::isnan(*back->compute_units), std::isnan(v));
  }
}

TEST(ActivityMetadata, CompactBytes) {
  ActivityTessmark compute;
  compute.compute_units = 1.5;
  // A tag of 1 for a present field, then 1.5 (0x3FF8000000000000) with its low byte first: 9
  // bytes. Growing to 16 adds the zero tags of the seven absent fields.
  Bytes compute_bytes = {0x01, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
  compute_bytes.resize(16, 0);
  EXPECT_EQ(to_compact(compute), compute_bytes);

  ActivityTessmark storage;
  storage.storage_bytes = 300;
  // An absent compute_units, a present tag, then 300 as the marker 0xFB and two bytes, low first:
  // 0x012C is 0x2C, 0x01. The six fields after it add six zero tags, 11 bytes in all.
  Bytes storage_bytes = {0x00, 0x01, 0xFB, 0x2C, 0x01};
  storage_bytes.resize(11, 0);
  EXPECT_EQ(to_compact(storage), storage_bytes);

  ActivityTessmark niche;
  niche.niche = "ab";
  // Seven absent tags come first because niche is the last field, followed by its present tag, the
  // length 2 and the two letters.
  EXPECT_EQ(to_compact(niche), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 2, 'a', 'b'}));

  ActivityMetadata params;
  params.parameters["k"] = 1;
  // Three absent fields, one entry, the key with its length, and then the value as JSON text with
  // its length: 1 becomes the single character '1'. Carrying the value as text lets the reader
  // recover its type.
  const Bytes params_bytes = {0, 0, 0, 0x01, 0x01, 'k', 0x01, '1'};
  EXPECT_EQ(to_compact(params), params_bytes);
  auto back = from_compact<ActivityMetadata>(params_bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->parameters.at("k"), nlohmann::json(1));
}

TEST(ActivityMetadata, CompactFailures) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // Failures come from two layers. Bad tags, short input and leftover bytes are found by the
  // compact reader. A parameter's text is then parsed as JSON, so its errors carry a position
  // counted within that text: a lone '{' fails at column 1 and an empty text at column 0. In the
  // last case the count itself can be read, but no entry follows it.
  const Case metadata[] = {
      {{0, 0, 0}, "io error: unexpected end of file"},
      {{2, 0, 0, 0}, "tag for enum is not valid, found 2"},
      {{1, 3, 'a'}, "io error: unexpected end of file"},
      {{0, 0, 0, 1, 1, 'k', 2, '{', '}', 0}, "Slice had bytes remaining after deserialization"},
      {{0, 0, 0, 1, 1, 'k', 1, '{'}, "EOF while parsing an object at line 1 column 1"},
      {{0, 0, 0, 1, 1, 'k', 0}, "EOF while parsing a value at line 1 column 0"},
      {{0, 0, 0, 0xFE}, "Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {{0, 0, 0, 0xFB, 0xFF, 0xFF}, "io error: unexpected end of file"},
  };
  for (const auto& c : metadata) {
    SCOPED_TRACE(c.error);
    auto m = from_compact<ActivityMetadata>(c.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().to_string(), c.error);
  }
  // Seven zero bytes are one tag short of the eight fields. In the second case a present
  // compute_units needs eight bytes and only three are left. 0xC3 opens a two-byte UTF-8 character
  // whose second byte is absent, and a tag may only be 0 or 1, so 5 is refused.
  const Case tessmark[] = {
      {Bytes(7, 0), "io error: unexpected end of file"},
      {{1, 0, 0, 0}, "io error: unexpected end of file"},
      {{0, 0, 0, 0, 0, 0, 0, 1, 1, 0xC3}, "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {{0, 5}, "tag for enum is not valid, found 5"},
  };
  for (const auto& c : tessmark) {
    SCOPED_TRACE(c.error);
    auto t = from_compact<ActivityTessmark>(c.bytes);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace corvane::core::activities
