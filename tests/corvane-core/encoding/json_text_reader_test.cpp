/*
 * Feeds JSON texts to parse_json and from_json_text and checks either the value read or the exact
 * error message with its line and column. Faults are checked twice, once for free-form values and
 * once inside an unknown member of a typed record, because both ways must stop at the fault. The
 * remaining tests cover the nesting limit, the decoding of string escapes and the kind of number a
 * value gets. error_of turns a result into its message, so a changed word or a column off by one
 * fails a test.
 */
#include "corvane-core/encoding/text_source.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

using testing::error_of;

// One faulty text and the whole message expected for it. Both tables of faults use this type, and
// the message is compared in full, never by a part of it.
struct SyntaxCase {
  std::string input;
  std::string error;  // message " at line L column C"
};

// Positions: lines from 1; the column is the number of bytes consumed on the
// line when the reader stopped. Where the fault is found by looking at a byte
// without taking it, the column counts that byte too.
const std::vector<SyntaxCase>& syntax_cases() {
  static const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tRue", "expected ident at line 1 column 2"},
      {"falsy", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12zz")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc3\\n\xa9\"", "invalid unicode code point at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[\n1,\n\n  tru", "EOF while parsing a value at line 4 column 5"},
  };
  return cases;
}

TEST(JsonTextReader, SyntaxMessagesWithPositions) {
  for (const auto& c : syntax_cases()) {
    // The input is printed on failure because several inputs share one message and differ only in
    // the column.
    EXPECT_EQ(error_of(parse_json(c.input)), c.error) << "input: " << c.input;
  }
}

// Values that a record skips are still parsed in full: the same faults give
// the same messages inside an unknown member.
TEST(JsonTextReader, SkippedMembersAreParsedInFull) {
  // The prefix {"zz": takes 6 bytes, so a fault moves by that much: [1 2] fails at column 4 alone
  // and at 10 here, 01 at 2 and at 8. A key that is not a string is worded differently in a
  // skipped object: it names the expected quote.
  const std::vector<SyntaxCase> cases = {
      {R"({"zz":[1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"zz":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 14"},
      {R"({"zz":{1:2}})", "expected `\"` at line 1 column 8"},
      {R"({"zz":nul})", "expected ident at line 1 column 10"},
      {R"({"zz":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"zz":01})", "invalid number at line 1 column 8"},
      {R"({"zz":[)", "EOF while parsing a list at line 1 column 7"},
      {R"({"zz":{)", "EOF while parsing an object at line 1 column 7"},
      {R"({"zz":[1,]})", "trailing comma at line 1 column 10"},
      {R"({"zz":"a)", "EOF while parsing a string at line 1 column 8"},
      {"{\"zz\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
  };
  for (const auto& c : cases) {
    // None of these inputs has the members name, x and y. The fault inside zz must be reported
    // first, before anything is said about absent members.
    EXPECT_EQ(error_of(from_json_text<testing::Point>(c.input)), c.error) << "input: " << c.input;
  }
}

// Builds a balanced text, so nested_arrays(2) is [[]] and only its depth can make it fail. The
// depth must not be negative, since it becomes an unsigned length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTextReader, NestingStopsAt127Levels) {
  // 127 open levels are the most accepted. The bracket that would open level 128 is the one
  // refused, so the column equals the depth reached.
  EXPECT_TRUE(parse_json(nested_arrays(127)));
  EXPECT_EQ(error_of(parse_json(nested_arrays(128))), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // The objects are never closed, which does not matter: the reader stops at the 128th brace. Each
  // level takes 5 bytes, so that brace is at 127 * 5 + 1 = 636.
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  EXPECT_EQ(error_of(parse_json(objects)), "recursion limit exceeded at line 1 column 636");
  // The same limit holds inside a skipped member and for typed lists.
  EXPECT_TRUE(from_json_text<testing::Point>(R"({"zz":)" + nested_arrays(126) + R"(,"name":"a","x":1,"y":2})"));
  // The record itself is one level, so 126 arrays inside it still fit and the 127th is refused. It
  // stands at column 6 + 127 = 133.
  EXPECT_EQ(error_of(from_json_text<testing::Point>(R"({"zz":)" + nested_arrays(127) + "}")),
            "recursion limit exceeded at line 1 column 133");
  using Deep = std::vector<std::vector<std::vector<int>>>;
  EXPECT_TRUE(from_json_text<Deep>("[[[1]]]"));
  // Far deeper input is refused as quickly, without exhausting the stack.
  EXPECT_EQ(error_of(parse_json(std::string(1000000, '['))), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonTextReader, ReadsStringsWithEscapes) {
  struct Case {
    std::string json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"é/\xF0\x9F\x98\x80\"", "é/\xF0\x9F\x98\x80"},
      {R"(  "padded"  )", "padded"},
      {"\t\r\n\"ws\"\n", "ws"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_json_text<std::string>(c.json), c.text) << c.json;
  }
}

TEST(JsonTextReader, ParsesIntoTheValueType) {
  // The second "b" replaces an array with an object, so nothing of the first value may remain. Its
  // number is the largest unsigned 64-bit integer and must survive without passing through a
  // double.
  auto v = parse_json(R"( {"b":[1,-2,2.5,true,null,"s"],"a":{},"b":{"x":18446744073709551615}} )");
  ASSERT_TRUE(v) << v.error().to_string();
  // Of a key given twice the last value is kept, as in any JSON object.
  EXPECT_EQ(v->dump(), R"({"a":{},"b":{"x":18446744073709551615}})");
  // Integers keep an integer kind as long as 64 bits hold them: non-negative ones are unsigned,
  // even where a signed type would do, and the smallest signed value is still exact.
  // 18446744073709551616 is one past the unsigned range and becomes a float. A number too small
  // for a double, 1e-400, is read as zero, unlike 1e999, which is an error.
  auto n = parse_json("[0,-0,9223372036854775807,-9223372036854775808,18446744073709551616,1e-400]");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_TRUE((*n)[2].is_number_unsigned());
  EXPECT_EQ((*n)[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*n)[4].is_number_float());
  EXPECT_EQ((*n)[5].get<double>(), 0.0);
}

}  // namespace
}  // namespace corvane::core::encoding
