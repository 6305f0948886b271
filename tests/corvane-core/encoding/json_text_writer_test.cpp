/*
 * Checks the exact JSON text written for strings, numbers, records and free-form values, and reads
 * much of it back to show that nothing is lost. Typed values go through to_json_text, while
 * free-form ones are also given straight to a JsonTextWriter, which appends to a string the caller
 * owns. Both ways must escape and format alike, but a record keeps its declared member order and a
 * free-form object is sorted by key.
 */
#include "corvane-core/encoding/json_text_writer.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

using testing::error_of;

// The writer keeps writing into out, so out is declared first and outlives it.
std::string written(std::string_view s) {
  std::string out;
  JsonTextWriter w(out);
  w.string(s);
  return out;
}

TEST(JsonTextWriter, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x1f", R"("\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},
      {"é/", "\"é/\""},
      {"\xF0\x9F\x98\x80 end", "\"\xF0\x9F\x98\x80 end\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text), c.json);
  // Every control character comes back unchanged.
  for (int c = 0; c < 0x20; ++c) {
    // Ordinary letters on both sides show that the text before and after an escape is kept too.
    std::string s = "x";
    s.push_back(static_cast<char>(c));
    s.push_back('y');
    EXPECT_EQ(from_json_text<std::string>(to_json_text(s)), s) << c;
  }
}

TEST(JsonTextWriter, FloatsReadBackExactlyAndNonFiniteBecomesNull) {
  EXPECT_EQ(to_json_text(0.5), "0.5");
  EXPECT_EQ(to_json_text(-2.25), "-2.25");
  EXPECT_EQ(to_json_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(to_json_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(to_json_text(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_TRUE(to_json_value(std::numeric_limits<double>::quiet_NaN()).is_null());
  // null does not read back into a float.
  EXPECT_EQ(error_of(from_json_text<double>("null")), "invalid type: null, expected f64 at line 1 column 4");
  EXPECT_EQ(error_of(from_json_value<double>(nullptr)), "invalid type: null, expected f64");
  // The NaN score is written as null and comes back as no score, so this round trip succeeds
  // without giving the same value.
  EXPECT_EQ(error_of(from_json_text<testing::Note>(to_json_text(testing::Note{"t", std::nullopt, NAN}))),
            "<no error>");  // an optional float reads null back as absent

  // A fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<double> values = {0.0, -0.0, 1.0, 0.1, 1e20, 1e21, 1e-7, 5e-324, 2.2250738585072014e-308,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                9007199254740993.0, 123456789012345678.0};
  for (int i = 0; i < 2000; ++i) {
    // Random bits reach very small and very large exponents alike, which a uniform range would
    // rarely do. Patterns for NaN and infinity are dropped, since they are written as null.
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    const std::string text = to_json_text(d);
    auto back = from_json_text<double>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    // Bits are compared because 0.0 == -0.0 holds and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d)) << text;
    // The text stays a float, so a free-form value keeps its kind.
    auto v = parse_json(text);
    ASSERT_TRUE(v);
    // If 1.0 were written as 1, it would be read back as an integer.
    EXPECT_TRUE(v->is_number_float()) << text;
  }
}

TEST(JsonTextWriter, IntegersInDecimal) {
  EXPECT_EQ(to_json_text(std::uint64_t{0}), "0");
  EXPECT_EQ(to_json_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_json_text(std::int16_t{-7}), "-7");
  // An 8-bit integer must come out as a number, not as a character.
  EXPECT_EQ(to_json_text(std::uint8_t{200}), "200");
}

TEST(JsonTextWriter, RecordsKeepDeclarationOrderValuesSortKeys) {
  const testing::Session s{"ref", 3, {}, true};
  EXPECT_EQ(to_json_text(s), R"({"session_ref":"ref","count":3,"tags":[],"active":true})");
  std::string via_value;
  JsonTextWriter(via_value).value(to_json_value(s));
  EXPECT_EQ(via_value, R"({"active":true,"count":3,"session_ref":"ref","tags":[]})");

  // Byte order of the keys: "@id" < "@type" < "data_hash" < "size" < "é".
  nlohmann::json o = nlohmann::json::object();
  // "é" is inserted first but written last: its first byte, 0xC3, is above every ASCII byte when
  // compared unsigned.
  for (const char* k : {"é", "size", "data_hash", "@type", "@id"}) o[k] = 1;
  std::string text;
  JsonTextWriter(text).value(o);
  EXPECT_EQ(text, R"({"@id":1,"@type":1,"data_hash":1,"size":1,"é":1})");
}

TEST(JsonTextWriter, EveryFieldIsWritten) {
  // Absent options are written as null, not left out.
  EXPECT_EQ(to_json_text(testing::Note{"", std::nullopt, std::nullopt}), R"({"text":"","author":null,"score":null})");
  testing::Envelope e;
  EXPECT_EQ(to_json_text(e),
            R"({"point":{"name":"","x":0,"y":0},"session":null,"notes":[],"color":"Red","shape":"Empty",)"
            R"("counters":{},"event":null})");
  EXPECT_EQ(to_json_text(std::map<std::string, int>{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

TEST(JsonTextWriter, FreeFormValuesWithTheSameRules) {
  // Parsing decodes both escapes, and writing restores only the one for 0x1f; é leaves as its two
  // bytes C3 A9.
  const auto v = nlohmann::json::parse(R"({"b":[1,-1,0.5,true,null,"\u001f\u00e9/"],"a":{}})");
  std::string out;
  JsonTextWriter(out).value(v);
  EXPECT_EQ(out, "{\"a\":{},\"b\":[1,-1,0.5,true,null,\"\\u001f\xC3\xA9/\"]}");
  EXPECT_EQ(to_json_text(v), out);
}

}  // namespace
}  // namespace corvane::core::encoding
