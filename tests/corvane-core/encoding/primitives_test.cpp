/*
 * Checks how single JSON values convert to integers, floats, booleans, strings, lists and maps,
 * and how refusals are worded. Each table row holds one JSON text and a pair of function pointers
 * bound to the target type, so one loop can run the row through the text reader and the value
 * reader. Both must give the same message, with a position added for text only. The table looks at
 * acceptance alone; the second test checks the values that come out.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

using testing::error_of;

// One number read into each integer kind, from text and from a value.
struct NumberCase {
  std::string json;
  // Plain pointers without the target type in their signature let rows for different types share
  // one vector.
  std::string (*read_text)(std::string_view);
  std::string (*read_value)(const nlohmann::json&);
  std::string message;  // "" when it reads; text errors add their position
};

// Drops the value and keeps only the outcome, so an unexpected success shows up as an empty string
// against the wanted message.
template <class T>
std::string text_as(std::string_view json) {
  auto v = from_json_text<T>(json);
  return v ? "" : v.error().to_string();
}
template <class T>
std::string value_as(const nlohmann::json& json) {
  auto v = from_json_value<T>(json);
  return v ? "" : v.error().to_string();
}
// Names the type once for both readers, so a row cannot test text and value against different
// types.
template <class T>
NumberCase number(std::string json, std::string message) {
  return {std::move(json), &text_as<T>, &value_as<T>, std::move(message)};
}

// An integer outside the target's range is an `invalid value`, while anything held as floating
// point is an `invalid type`, even when whole, as `2.0` is. 9223372036854775808 still fits u64 and
// is refused for i64 as an integer. 18446744073709551616 fits no 64-bit integer, so it becomes a
// double and its message shows rounded digits.
TEST(Primitives, IntegerKindsTakeOnlyWhatFits) {
  const std::vector<NumberCase> cases = {
      number<std::uint64_t>("18446744073709551615", ""),
      number<std::uint64_t>("0", ""),
      number<std::uint64_t>("-1", "invalid value: integer `-1`, expected u64"),
      number<std::uint64_t>("1.5", "invalid type: floating point `1.5`, expected u64"),
      number<std::uint64_t>("1e2", "invalid type: floating point `100.0`, expected u64"),
      number<std::uint64_t>("2.0", "invalid type: floating point `2.0`, expected u64"),
      number<std::uint64_t>("18446744073709551616",
                            "invalid type: floating point `18446744073709552000.0`, expected u64"),
      number<std::uint64_t>("0.0000001", "invalid type: floating point `0.0000001`, expected u64"),
      number<std::uint64_t>("\"1\"", "invalid type: string \"1\", expected u64"),
      number<std::uint64_t>("true", "invalid type: boolean `true`, expected u64"),
      number<std::uint64_t>("null", "invalid type: null, expected u64"),
      number<std::uint64_t>("{}", "invalid type: map, expected u64"),
      number<std::uint32_t>("4294967295", ""),
      number<std::uint32_t>("4294967296", "invalid value: integer `4294967296`, expected u32"),
      number<std::uint16_t>("65536", "invalid value: integer `65536`, expected u16"),
      number<std::uint16_t>("-5", "invalid value: integer `-5`, expected u16"),
      number<std::uint8_t>("256", "invalid value: integer `256`, expected u8"),
      number<std::int64_t>("-9223372036854775808", ""),
      number<std::int64_t>("9223372036854775807", ""),
      number<std::int64_t>("9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"),
      number<std::int64_t>("-9223372036854775809",
                           "invalid type: floating point `-9223372036854776000.0`, expected i64"),
      number<std::int32_t>("-2147483649", "invalid value: integer `-2147483649`, expected i32"),
      number<std::int16_t>("32768", "invalid value: integer `32768`, expected i16"),
      number<std::int16_t>("-32768", ""),
      number<std::int8_t>("-129", "invalid value: integer `-129`, expected i8"),
      number<double>("1", ""),
      number<double>("-1", ""),
      number<double>("1.5e-3", ""),
      number<double>("\"1\"", "invalid type: string \"1\", expected f64"),
      number<double>("null", "invalid type: null, expected f64"),
      number<bool>("true", ""),
      number<bool>("1", "invalid type: integer `1`, expected a boolean"),
      number<std::string>("1", "invalid type: integer `1`, expected a string"),
      number<std::string>("[\"a\"]", "invalid type: sequence, expected a string"),
      number<std::vector<int>>("{}", "invalid type: map, expected a sequence"),
      number<std::map<std::string, int>>("[]", "invalid type: sequence, expected a map"),
      number<std::map<std::string, int>>("\"m\"", "invalid type: string \"m\", expected a map"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = c.read_text(c.json);
    if (c.message.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // A container is refused before it is entered; anything else once read.
      const bool container = c.json.front() == '[' || c.json.front() == '{';
      // A scalar is reported at its last character, so `65536` gives column 5, while `{}` gives
      // column 0. This holds because every row is a single line without surrounding spaces.
      EXPECT_EQ(text, c.message + " at line 1 column " + std::to_string(container ? 0 : c.json.size()));
    }
    EXPECT_EQ(c.read_value(nlohmann::json::parse(c.json)), c.message);
  }
}

using IntMap = std::map<std::string, int>;

TEST(Primitives, ValuesReadBack) {
  EXPECT_EQ(from_json_text<std::uint64_t>("18446744073709551615"), 18446744073709551615ULL);
  // The minimum comes from numeric_limits because C++ reads `-9223372036854775808` as a minus
  // applied to a literal too large for the signed type.
  EXPECT_EQ(from_json_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_json_text<double>("-1"), -1.0);
  // Too small for a double: it underflows to zero and is accepted, not refused.
  EXPECT_EQ(from_json_text<double>("1e-400"), 0.0);
  EXPECT_EQ(from_json_text<std::vector<int>>(" [ 1 , -2 ] "), (std::vector<int>{1, -2}));
  // A repeated key is no error in a map, unlike in a record: the later `b` replaces the first. The
  // IntMap alias also keeps the comma between template arguments away from the macro, which would
  // split on it.
  EXPECT_EQ(from_json_text<IntMap>(R"({"b":1,"a":2,"b":3})"), (IntMap{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(error_of(from_json_text<IntMap>(R"({"b":1,"a":"x"})")),
            "invalid type: string \"x\", expected i32 at line 1 column 14");
  // Column 6 is the closing bracket, where an element was due after the comma.
  EXPECT_EQ(error_of(from_json_text<std::vector<int>>("[1,2,]")), "trailing comma at line 1 column 6");
}

}  // namespace
}  // namespace corvane::core::encoding
