/*
 * Checks how a type described by a Record specialization is read and written as a JSON object, as
 * a JSON array by position, and as compact bytes. The `check` helper sends each JSON input through
 * the text reader and the value reader, compares their messages, and compares the results when
 * both succeed. Inputs that a parsed value cannot represent, such as duplicate keys or a trailing
 * comma, are tested on text alone. Options is described here, to cover a record whose fields all
 * have defaults and may be left out of the output.
 */
#include "corvane-core/encoding/record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

// Every missing field keeps its default, and an empty list is left out of
// JSON output.
struct Options {
  std::uint32_t limit = 10;
  std::vector<std::string> only;
  std::optional<std::string> label;
  // Lets the tests compare whole records, so a field added later is covered without further work.
  friend bool operator==(const Options&, const Options&) = default;
};

}  // namespace

// The unnamed namespace is closed around this because a specialization must be declared in a
// namespace that encloses the primary template. It also has to come before the first use of
// Options in a reader or writer.
template <>
struct Record<Options> {
  static constexpr std::string_view name = "Options";
  // Lets any field be missing, in object and array form alike, and take its value from a default
  // Options: `{}` and `[]` both read as limit 10, no list entries and no label.
  static constexpr bool default_all = true;
  // The tuple's order is the order of the written members, of the array positions and of the
  // compact bytes, so moving an entry changes all three. `omit_when` affects JSON output only; the
  // compact form still writes an empty list and an absent label.
  static constexpr auto fields = std::make_tuple(field("limit", &Options::limit),
                                                 field("only", &Options::only).omit_when(&is_empty),
                                                 field("label", &Options::label).omit_when(&is_absent));
};

namespace {

using testing::error_of;
using testing::Note;
using testing::Point;
using testing::Session;

// The same input read from JSON text and from an in-memory value: the
// messages agree, and only the text carries a position.
struct ReadCase {
  std::string json;
  std::string from_text;   // full message, or "" when the read succeeds
  std::string from_value;  // message without position, or "" on success
};

// An empty expected message means success, and then only the agreement of the two readers is
// checked. The tests therefore compare some results with explicit values outside the tables.
template <class T>
void check(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto text = from_json_text<T>(c.json);
    EXPECT_EQ(text ? std::string() : text.error().to_string(), c.from_text);
    // This parse throws on malformed JSON and keeps one entry per key, so rows must be well formed
    // and free of repeated keys.
    const auto value = from_json_value<T>(nlohmann::json::parse(c.json));
    EXPECT_EQ(value ? std::string() : value.error().to_string(), c.from_value);
    if (text && value) {
      EXPECT_EQ(*text, *value);
    }
  }
}

TEST(RecordObjectForm, MembersInAnyOrderUnknownOnesSkipped) {
  check<Point>({
      {R"({"name":"a","x":1,"y":-2})", "", ""},
      {R"({"y":-2,"x":1,"name":"a"})", "", ""},
      {R"({"extra":{"deep":[1,{"n":null}]},"name":"a","x":1,"y":-2,"more":"s"})", "", ""},
      {R"( { "name" : "a" , "x" : 1 , "y" : -2 } )", "", ""},
      // Keys are compared after their escapes are decoded.
      {R"({"na\u006de":"a","\u0078":1,"y":-2})", "", ""},
  });
  // Pins the actual values, with an unknown member in the middle; two readers that were wrong in
  // the same way would still pass the table.
  EXPECT_EQ(from_json_text<Point>(R"({"y":-2,"zz":true,"x":1,"name":"a"})"), (Point{"a", 1, -2}));
}

TEST(RecordObjectForm, MissingDuplicateAndWrongKinds) {
  // Missing fields are noticed only at the closing brace: `{"y":1}` reports column 7. A wrong
  // scalar is reported at its last character, but the list given for `x` at column 16, the colon
  // before it, since it is refused before being entered.
  check<Point>({
      // Only the first missing field in declaration order is named.
      {R"({"y":1})", "missing field `name` at line 1 column 7", "missing field `name`"},
      {R"({"name":"a"})", "missing field `x` at line 1 column 12", "missing field `x`"},
      {"{}", "missing field `name` at line 1 column 2", "missing field `name`"},
      // Keys match exactly, case included.
      {R"({"Name":"a","x":1,"y":2})", "missing field `name` at line 1 column 24", "missing field `name`"},
      {R"({"name":null,"x":1,"y":2})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {R"({"name":"a","x":"1","y":2})", "invalid type: string \"1\", expected u32 at line 1 column 19",
       "invalid type: string \"1\", expected u32"},
      {R"({"name":"a","x":[],"y":2})", "invalid type: sequence, expected u32 at line 1 column 16",
       "invalid type: sequence, expected u32"},
      {R"("point")", "invalid type: string \"point\", expected struct Point at line 1 column 7",
       "invalid type: string \"point\", expected struct Point"},
      {"7", "invalid type: integer `7`, expected struct Point at line 1 column 1",
       "invalid type: integer `7`, expected struct Point"},
      {"null", "invalid type: null, expected struct Point at line 1 column 4",
       "invalid type: null, expected struct Point"},
      {"true", "invalid type: boolean `true`, expected struct Point at line 1 column 4",
       "invalid type: boolean `true`, expected struct Point"},
  });
  // A value type cannot hold a key twice, so duplicates are a text matter.
  EXPECT_EQ(error_of(from_json_text<Point>(R"({"name":"a","x":1,"name":"b","y":2})")),
            "duplicate field `name` at line 1 column 24");
  // The duplicate is reported at the end of the second key, before its value is read. The missing
  // `name` and `y` go unmentioned because the object never reaches its end.
  EXPECT_EQ(error_of(from_json_text<Point>(R"({"x":1,"x":1})")), "duplicate field `x` at line 1 column 10");
}

TEST(RecordObjectForm, AliasesAndDefaults) {
  // The first row leaves out `count` and `tags`, which become 7 and an empty list; the second uses
  // the alias and sets everything.
  const std::vector<std::pair<std::string, Session>> good = {
      {R"({"session_ref":"r","active":true})", {"r", 7, {}, true}},
      {R"({"morvish_session":"r","active":false,"count":2,"tags":["a"]})", {"r", 2, {"a"}, false}},
  };
  for (const auto& [json, want] : good) {
    EXPECT_EQ(from_json_text<Session>(json), want) << json;
    EXPECT_EQ(from_json_value<Session>(nlohmann::json::parse(json)), want) << json;
  }
  check<Session>({
      // A defaulted field still refuses null.
      {R"({"session_ref":"r","count":null,"active":true})",
       "invalid type: null, expected u16 at line 1 column 31", "invalid type: null, expected u16"},
      {R"({"session_ref":"r","count":70000,"active":true})",
       "invalid value: integer `70000`, expected u16 at line 1 column 32",
       "invalid value: integer `70000`, expected u16"},
      {R"({"count":1})", "missing field `session_ref` at line 1 column 11", "missing field `session_ref`"},
      {R"({"session_ref":"r"})", "missing field `active` at line 1 column 19", "missing field `active`"},
  });
  // The alias counts as its field's key.
  EXPECT_EQ(error_of(from_json_text<Session>(R"({"session_ref":"a","morvish_session":"b","active":true})")),
            "duplicate field `session_ref` at line 1 column 36");
  // With the alias first, the message still names the field's own key. The column stays 36 because
  // the two keys together have the same length in either order.
  EXPECT_EQ(error_of(from_json_text<Session>(R"({"morvish_session":"a","session_ref":"b","active":true})")),
            "duplicate field `session_ref` at line 1 column 36");
  // Writers use the field's own key.
  EXPECT_EQ(to_json_text(Session{"r", 1, {}, false}), R"({"session_ref":"r","count":1,"tags":[],"active":false})");
}

// Absent and null both read as no value, but a value that is present must still have the right
// type.
TEST(RecordObjectForm, OptionalFields) {
  check<Note>({
      {R"({"text":"t"})", "", ""},
      {R"({"text":"t","author":null,"score":null})", "", ""},
      {R"({"text":"t","author":"a","score":1})", "", ""},
      {R"({"author":"a"})", "missing field `text` at line 1 column 14", "missing field `text`"},
      {R"({"text":"t","author":5})", "invalid type: integer `5`, expected a string at line 1 column 22",
       "invalid type: integer `5`, expected a string"},
  });
  EXPECT_EQ(from_json_text<Note>(R"({"text":"t"})"), (Note{"t", std::nullopt, std::nullopt}));
  // The integer `1` is accepted for `score` and arrives as 1.0.
  EXPECT_EQ(from_json_text<Note>(R"({"text":"t","score":1})"), (Note{"t", std::nullopt, 1.0}));
}

TEST(RecordArrayForm, FieldsByPosition) {
  // Surplus elements are the one case where the readers differ in wording. Text stops at the first
  // character of the fourth element, column 10, without counting further, while a value knows its
  // size and reports 4 or 5.
  check<Point>({
      {R"(["a",1,-2])", "", ""},
      {R"(["a",1])", "invalid length 2, expected struct Point with 3 elements at line 1 column 7",
       "invalid length 2, expected struct Point with 3 elements"},
      {"[]", "invalid length 0, expected struct Point with 3 elements at line 1 column 2",
       "invalid length 0, expected struct Point with 3 elements"},
      {R"(["a",1,2,3])", "trailing characters at line 1 column 10",
       "invalid length 4, expected fewer elements in array"},
      {R"(["a",1,2,[],{}])", "trailing characters at line 1 column 10",
       "invalid length 5, expected fewer elements in array"},
      {R"(["a","1",2])", "invalid type: string \"1\", expected u32 at line 1 column 8",
       "invalid type: string \"1\", expected u32"},
  });
  // Kept out of the table because the value side could not parse it. The comma is blamed at the
  // bracket, not taken as the start of a fourth element.
  EXPECT_EQ(error_of(from_json_text<Point>(R"(["a",1,2,])")), "trailing comma at line 1 column 10");
  EXPECT_EQ(from_json_text<Point>(R"(["a",1,-2])"), (Point{"a", 1, -2}));
}

// The reported length is the position of the first gap that no default fills, not the number of
// elements given. `["r"]` has one element, yet `count` and `tags` fill positions 1 and 2, so the
// gap is `active` at position 3.
TEST(RecordArrayForm, DefaultsFillTheEndOptionalsDoNot) {
  // Session: session_ref, count (default 7), tags (default), active.
  check<Session>({
      {R"(["r",1,["t"],true])", "", ""},
      // The first missing field without a default is named by its position.
      {R"(["r"])", "invalid length 3, expected struct Session with 4 elements at line 1 column 5",
       "invalid length 3, expected struct Session with 4 elements"},
      {R"(["r",2,[]])", "invalid length 3, expected struct Session with 4 elements at line 1 column 10",
       "invalid length 3, expected struct Session with 4 elements"},
  });
  // Note: text, author, score; optionals need their element.
  check<Note>({
      {R"(["t",null,null])", "", ""},
      {R"(["t",null])", "invalid length 2, expected struct Note with 3 elements at line 1 column 10",
       "invalid length 2, expected struct Note with 3 elements"},
  });
}

// The count in the message turns singular for a single field; the records above all take the
// plural.
TEST(RecordArrayForm, OneFieldRecordSaysOneElement) {
  EXPECT_EQ(error_of(from_json_text<testing::Created>("[]")),
            "invalid length 0, expected struct variant Event::created with 1 element at line 1 column 2");
}

TEST(RecordCompact, FieldsInDeclarationOrder) {
  // A count of 300 is too large for the one-byte form, so it is written as the marker 0xFB and two
  // bytes, low byte first: 0x2C 0x01 is 0x012C. Texts and the list are preceded by their length,
  // and the final 0x01 is `active`.
  const Session s{"r", 300, {"a", "b"}, true};
  const auto b = to_compact(s);
  EXPECT_EQ(b, testing::bytes({0x01, 'r', 0xFB, 0x2C, 0x01, 0x02, 0x01, 'a', 0x01, 'b', 0x01}));
  EXPECT_EQ(from_compact<Session>(b), s);
  // No defaults in the compact shape: every field must be there.
  EXPECT_EQ(error_of(from_compact<Session>(testing::bytes({0x01, 'r'}))), "io error: unexpected end of file");
}

}  // namespace
}  // namespace corvane::core::encoding

namespace corvane::core::encoding {
namespace {

// A field without an omit rule is written even at its default, which is why `limit` appears in the
// output of a default Options. In compact form the same record takes three bytes: 0x0A for the
// limit, 0x00 for the empty list and 0x00 for the absent label.
TEST(RecordDefaults, WholeRecordDefaultAndOmittedFields) {
  EXPECT_EQ(to_json_text(Options{}), R"({"limit":10})");
  EXPECT_EQ(to_json_value(Options{}), nlohmann::json::parse(R"({"limit":10})"));
  EXPECT_EQ(to_json_text(Options{1, {"a"}, "l"}), R"({"limit":1,"only":["a"],"label":"l"})");
  EXPECT_EQ(from_json_text<Options>("{}"), Options{});
  EXPECT_EQ(from_json_text<Options>("[]"), Options{});
  // Here the optional `label` may be missing from the array because the whole record has defaults;
  // in Note, which lacks that, a missing optional element is refused.
  EXPECT_EQ(from_json_text<Options>(R"([3])"), (Options{3, {}, std::nullopt}));
  EXPECT_EQ(from_json_value<Options>(nlohmann::json::parse(R"({"label":"x"})")), (Options{10, {}, "x"}));
  // Defaults cover absence, not null.
  EXPECT_EQ(testing::error_of(from_json_text<Options>(R"({"limit":null})")),
            "invalid type: null, expected u32 at line 1 column 13");
  // The compact shape always holds every field.
  EXPECT_EQ(to_compact(Options{}), testing::bytes({0x0A, 0x00, 0x00}));
}

}  // namespace
}  // namespace corvane::core::encoding
