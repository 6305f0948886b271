/*
 * Pins down how enumerations are read and written as JSON text, as nlohmann::json values and as
 * compact bytes, down to the exact wording and column of errors. Many read cases are rows of a
 * table that one helper runs through both JSON routes, since the two differ in wording and only
 * the text route reports a position. The tests go by tagging style, with the compact form last.
 * The sample types and their codecs come from fixtures.hpp, so changing a variant's order, name or
 * fields there can change the messages, columns or bytes expected here.
 */
#include "corvane-core/encoding/enum.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

using testing::Color;
using testing::error_of;
using testing::Event;
using testing::Shape;
using testing::Target;

// One input with the outcome expected from either route. The messages are kept apart because more
// than the position can differ: for `5`, text expects `enum Color` while a value expects `string
// or map`.
struct ReadCase {
  std::string json;
  std::string from_text;   // full message, "" when the read succeeds
  std::string from_value;  // message without position, "" on success
};

// Runs the cases both ways and compares error strings, an empty one standing for success. Inputs
// must be well-formed JSON, because nlohmann::json::parse throws on anything else before the value
// reader runs. Two successful reads are compared with one another, not with an expected value, so
// tests that must pin the value itself compare it separately.
template <class T>
void check(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    // Puts the input into failure output, since all cases share the assertions below.
    SCOPED_TRACE(c.json);
    const auto text = from_json_text<T>(c.json);
    EXPECT_EQ(text ? std::string() : text.error().to_string(), c.from_text);
    const auto value = from_json_value<T>(nlohmann::json::parse(c.json));
    EXPECT_EQ(value ? std::string() : value.error().to_string(), c.from_value);
    if (text && value) {
      EXPECT_EQ(*text, *value);
    }
  }
}

// " at line 1 column {n}" for an error found once the whole value was read.
std::string at_end(const std::string& json, const std::string& message) {
  // Columns count from 1 and the input is a single line, so its size is the column of its last
  // character: the 3 characters of `"x"` give column 3.
  return message + " at line 1 column " + std::to_string(json.size());
}

// The wording depends on the number of names: none, one, two joined by `or`, and three as a list
// after `one of`.
TEST(UnknownVariant, ListsTheAcceptedNames) {
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> one = {"Only"};
  const std::vector<std::string_view> two = {"Left", "Right"};
  const std::vector<std::string_view> three = {"Red", "Green", "Blue"};
  EXPECT_EQ(messages::unknown_variant("x", none), "unknown variant `x`, there are no variants");
  EXPECT_EQ(messages::unknown_variant("x", one), "unknown variant `x`, expected `Only`");
  EXPECT_EQ(messages::unknown_variant("x", two), "unknown variant `x`, expected `Left` or `Right`");
  EXPECT_EQ(messages::unknown_variant("x", three), "unknown variant `x`, expected one of `Red`, `Green`, `Blue`");
  // The same through the readers.
  EXPECT_EQ(error_of(from_json_text<testing::Solo>(R"("x")")), "unknown variant `x`, expected `Only` at line 1 column 3");
  // The argument becomes a JSON string holding x. It is not parsed as text, so it needs no inner
  // quotes and the error has no position.
  EXPECT_EQ(error_of(from_json_value<testing::Pair>("x")), "unknown variant `x`, expected `Left` or `Right`");
}

// A unit variant may be a bare name or a map from the name to null, and case matters. Columns show
// how far the text reader got: 8 is the end of `"Purple"`, 0 means the array was refused before it
// was entered, and 13 in the two-key map is the end of the first null, where a closing brace was
// needed.
TEST(UnitEnum, NamesAndTheirRefusals) {
  EXPECT_EQ(to_json_text(Color::Green), R"("Green")");
  EXPECT_EQ(to_json_value(Color::Blue), "Blue");
  check<Color>({
      {R"("Green")", "", ""},
      {R"({"Green":null})", "", ""},
      {R"("Purple")", "unknown variant `Purple`, expected one of `Red`, `Green`, `Blue` at line 1 column 8",
       "unknown variant `Purple`, expected one of `Red`, `Green`, `Blue`"},
      {R"("green")", "unknown variant `green`, expected one of `Red`, `Green`, `Blue` at line 1 column 7",
       "unknown variant `green`, expected one of `Red`, `Green`, `Blue`"},
      {"5", "invalid type: integer `5`, expected enum Color at line 1 column 1",
       "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected enum Color at line 1 column 4",
       "invalid type: null, expected string or map"},
      {R"(["Red"])", "invalid type: sequence, expected enum Color at line 1 column 0",
       "invalid type: sequence, expected string or map"},
      {R"({"Green":1})", "invalid type: integer `1`, expected unit at line 1 column 10",
       "invalid type: integer `1`, expected unit"},
      {R"({"Green":null,"Red":null})", "expected value at line 1 column 13",
       "invalid value: map, expected map with a single key"},
  });
  // No key at all is refused like two keys: the value reader wants exactly one.
  EXPECT_EQ(error_of(from_json_value<Color>(nlohmann::json::object())),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_json_text<Color>(R"( { "Red" : null } )"), Color::Red);
}

// A bare name is refused for a variant that carries data, with the kind it needs in the message.
// An unknown name fails as soon as it is read: in `{"Hexagon":1}` column 10 is the name's closing
// quote, before the payload.
TEST(ExternallyTagged, VariantKindsAndMismatches) {
  EXPECT_EQ(to_json_text(Shape{testing::Empty{}}), R"("Empty")");
  EXPECT_EQ(to_json_text(Shape{1.5}), R"({"Circle":1.5})");
  EXPECT_EQ(to_json_text(Shape{testing::Rect{1, 2}}), R"({"Rect":{"w":1,"h":2}})");
  // Comparing parsed values leaves key order out, unlike the text comparison above.
  EXPECT_EQ(to_json_value(Shape{testing::Rect{1, 2}}), nlohmann::json::parse(R"({"Rect":{"h":2,"w":1}})"));
  check<Shape>({
      {R"("Empty")", "", ""},
      {R"({"Empty":null})", "", ""},
      {R"({"Circle":1.5})", "", ""},
      {R"({"Rect":{"w":1,"h":2}})", "", ""},
      {R"("Circle")", "invalid type: unit variant, expected newtype variant at line 1 column 8",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Rect")", "invalid type: unit variant, expected struct variant at line 1 column 6",
       "invalid type: unit variant, expected struct variant"},
      {R"({"Circle":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 13",
       "invalid type: string \"x\", expected f64"},
      {R"({"Rect":5})", "invalid type: integer `5`, expected struct variant Shape::Rect at line 1 column 9",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"Rect":{"w":1}})", "missing field `h` at line 1 column 15", "missing field `h`"},
      {R"({"Circle":1.5,"x":1})", "expected value at line 1 column 13",
       "invalid value: map, expected map with a single key"},
      {R"("Hexagon")", "unknown variant `Hexagon`, expected one of `Empty`, `Circle`, `Rect` at line 1 column 9",
       "unknown variant `Hexagon`, expected one of `Empty`, `Circle`, `Rect`"},
      {R"({"Hexagon":1})", "unknown variant `Hexagon`, expected one of `Empty`, `Circle`, `Rect` at line 1 column 10",
       "unknown variant `Hexagon`, expected one of `Empty`, `Circle`, `Rect`"},
      {"[1]", "invalid type: sequence, expected enum Shape at line 1 column 0",
       "invalid type: sequence, expected string or map"},
  });
  // A struct variant's fields may come as an array from text, not from a value.
  EXPECT_EQ(from_json_text<Shape>(R"({"Rect":[1,2]})"), (Shape{testing::Rect{1, 2}}));
  EXPECT_EQ(error_of(from_json_value<Shape>(nlohmann::json::parse(R"({"Rect":[1,2]})"))),
            "invalid type: sequence, expected struct variant");
  // Too short and too long fail differently. `[1]` is found short at its bracket, column 11; with
  // three elements the reader has the two it needs and meets the third at column 14.
  EXPECT_EQ(error_of(from_json_text<Shape>(R"({"Rect":[1]})")),
            "invalid length 1, expected struct variant Shape::Rect with 2 elements at line 1 column 11");
  EXPECT_EQ(error_of(from_json_text<Shape>(R"({"Rect":[1,2,3]})")), "trailing characters at line 1 column 14");
}

// Output carries no tag, so reading has to try the variants in order: 42 is neither a string nor a
// Point and is taken as the number.
TEST(Untagged, FirstVariantThatReadsWins) {
  EXPECT_EQ(to_json_text(Target{std::string("abc")}), R"("abc")");
  EXPECT_EQ(to_json_text(Target{testing::Point{"a", 1, 2}}), R"({"name":"a","x":1,"y":2})");
  EXPECT_EQ(to_json_text(Target{std::uint64_t{42}}), "42");
  const std::vector<std::pair<std::string, Target>> good = {
      {R"("abc")", Target{std::string("abc")}},
      {R"({"name":"a","x":1,"y":2})", Target{testing::Point{"a", 1, 2}}},
      {R"(["a",1,2])", Target{testing::Point{"a", 1, 2}}},
      {"42", Target{std::uint64_t{42}}},
  };
  for (const auto& [json, want] : good) {
    EXPECT_EQ(from_json_text<Target>(json), want) << json;
    EXPECT_EQ(from_json_value<Target>(nlohmann::json::parse(json)), want) << json;
  }
  // Near misses: -1 and 1.5 do not fit an unsigned integer, the object lacks x and y, and the
  // array has four elements for Point's three. One message replaces the reasons of the separate
  // attempts, and it sits at the end because the whole value is read first.
  for (const std::string json : {"-1", "true", R"({"name":"a"})", "1.5", "null", R"(["a",1,2,3])"}) {
    EXPECT_EQ(error_of(from_json_text<Target>(json)),
              at_end(json, "data did not match any variant of untagged enum Target"));
    EXPECT_EQ(error_of(from_json_value<Target>(nlohmann::json::parse(json))),
              "data did not match any variant of untagged enum Target");
  }
  // The value is still checked as JSON before any variant is tried.
  EXPECT_EQ(error_of(from_json_text<Target>(R"({"name":"a",})")), "trailing comma at line 1 column 13");
}

// The tag sits among the variant's own fields, so it may follow them; in an array it is element 0.
// The last table row shows an unknown key being skipped along with its nested data.
TEST(InternallyTagged, TagAnywhereOrFirstInAnArray) {
  EXPECT_EQ(to_json_text(Event{testing::Moved{1, 2}}), R"({"type":"moved","from":1,"to":2})");
  EXPECT_EQ(to_json_value(Event{testing::Created{"a"}}), nlohmann::json::parse(R"({"id":"a","type":"created"})"));
  check<Event>({
      {R"({"type":"created","id":"a"})", "", ""},
      {R"({"id":"a","type":"created"})", "", ""},
      {R"(["moved",1,2])", "", ""},
      {R"({"from":1,"type":"moved","to":2,"extra":[{}]})", "", ""},
  });
  // Fixes the field values themselves, with the tag standing between them.
  EXPECT_EQ(from_json_text<Event>(R"({"from":1,"type":"moved","to":2})"), (Event{testing::Moved{1, 2}}));
}

// Text errors land at the end of the input even when an early field is wrong, because the fields
// are decoded after the whole value was read. Array lengths in messages leave the tag out:
// `["moved",1]` has length 1.
TEST(InternallyTagged, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"a"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"("created")", "invalid type: string \"created\", expected internally tagged enum Event"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Event"},
      {R"({"type":"deleted"})", "unknown variant `deleted`, expected `created` or `moved`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"moved","from":1})", "missing field `to`"},
      {R"({"type":"moved","from":1,"to":2,"from":3})", "duplicate field `from`"},
      {R"({"type":"moved","to":2,"type":"created","from":1})", "duplicate field `type`"},
      {R"({"type":"moved","from":"1","to":2})", "invalid type: string \"1\", expected u32"},
      {R"(["moved",1])", "invalid length 1, expected struct variant Event::moved with 2 elements"},
      {R"(["moved",1,2,3])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [json, message] : cases) {
    EXPECT_EQ(error_of(from_json_text<Event>(json)), at_end(json, message)) << json;
    // The two searches pick out the rows with a repeated key, whose error is lost once parse keeps
    // a single entry. A new row of that kind needs its own exclusion.
    if (json.find("\"type\":\"created\",\"from\"") == std::string::npos &&
        json.find("\"from\":3") == std::string::npos) {
      // (A value cannot hold a key twice.)
      EXPECT_EQ(error_of(from_json_value<Event>(nlohmann::json::parse(json))), message) << json;
    }
  }
}

TEST(EnumCompact, VariantIndexThenData) {
  // 300 is 0x012C, written as the marker 0xFB, then low byte 0x2C and high byte 0x01. The index 1
  // and the field 1 take one byte each.
  EXPECT_EQ(to_compact(Event{testing::Moved{1, 300}}), testing::bytes({0x01, 0x01, 0xFB, 0x2C, 0x01}));
  EXPECT_EQ(from_compact<Event>(testing::bytes({0x00, 0x01, 'a'})), (Event{testing::Created{"a"}}));
  // With two variants, 2 is the first index out of range.
  EXPECT_EQ(error_of(from_compact<Event>(testing::bytes({0x02}))),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // A double takes eight bytes, lowest first: 1.5 is 0x3FF8000000000000, hence six zeros before
  // 0xF8 and 0x3F.
  EXPECT_EQ(from_compact<Shape>(testing::bytes({0x01, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})), (Shape{1.5}));
}

}  // namespace
}  // namespace corvane::core::encoding
