/*
 * Pins the formats of the record that ties an activity to an entity it used, and of its two parts:
 * the entity's role and the extent of use. Each part is tested alone first, with its exact JSON
 * text and compact bytes, then with the input its readers refuse. The whole record is then tested
 * around one fixed entity reference, so that its compact cases need to spell only the bytes after
 * that reference. Debug output and the rule that a fraction must be finite are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <nlohmann/json.hpp>

#include "corvane-core/activities/used_entity.hpp"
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
using Role = EntityRole::Kind;

// Unwraps the checked factory for the tables below, so it suits only finite fractions; a refused
// one has no value to return.
UsageExtent partial(double fraction) { return UsageExtent::partial(fraction).value(); }

// The entity every fixture uses: {"braid_id":"urn:braid:b"}, compact 00 0B "urn:braid:b".
entities::EntityReference braid_ref() { return entities::EntityReference::ById{types::BraidId("urn:braid:b")}; }
// Must describe the same entity as braid_ref() and ref_bytes(); change the three together. It is
// 26 characters long, which the expected columns in the UsedEntity tests depend on.
constexpr std::string_view kRefText = R"({"braid_id":"urn:braid:b"})";
// Variant index 0, then the length 11, then the 11 characters: 13 bytes in all.
Bytes ref_bytes() {
  Bytes b = {0x00, 11};
  for (char c : std::string_view("urn:braid:b")) b.push_back(static_cast<std::uint8_t>(c));
  return b;
}
// The first buffer is taken by value, so appending to it leaves the caller's copy untouched.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Checks the written form of each role in both JSON shapes and in bytes, then its round trip.
TEST(EntityRole, ShapesOfEveryRole) {
  struct Case {
    EntityRole role;
    std::string text;
    Bytes bytes;
  };
  // Named roles are one byte, their index. A custom role is index 6, then the text's length and
  // bytes: "ab" gives 6, 2, 'a', 'b'. A custom "Input" therefore stays distinct from the named
  // Input, whose whole encoding is 0.
  const Case cases[] = {
      {Role::Input, R"("Input")", {0}},
      {Role::Template, R"("Template")", {1}},
      {Role::Configuration, R"("Configuration")", {2}},
      {Role::Reference, R"("Reference")", {3}},
      {Role::Training, R"("Training")", {4}},
      {Role::Validation, R"("Validation")", {5}},
      {EntityRole::custom("ab"), R"({"Custom":"ab"})", {6, 2, 'a', 'b'}},
      {EntityRole::custom("fine tuning"), R"({"Custom":"fine tuning"})", {6, 11, 'f', 'i', 'n', 'e', ' ', 't', 'u', 'n', 'i', 'n', 'g'}},
      {EntityRole::custom(""), R"({"Custom":""})", {6, 0}},
      {EntityRole::custom("Input"), R"({"Custom":"Input"})", {6, 5, 'I', 'n', 'p', 'u', 't'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_json_text(c.role), c.text);
    EXPECT_EQ(to_json_value(c.role), nlohmann::json::parse(c.text));
    EXPECT_EQ(to_compact(c.role), c.bytes);
    testing::expect_round_trip(c.role);
  }
  EXPECT_NE(EntityRole::custom("Input"), EntityRole(Role::Input));
  // Readers also take a named role as a map with a null value, although the writer uses the bare
  // string.
  EXPECT_EQ(from_json_text<EntityRole>(R"({"Input":null})"), EntityRole(Role::Input));
  EXPECT_EQ(from_json_value<EntityRole>({{"Input", nullptr}}), EntityRole(Role::Input));
  EXPECT_EQ(EntityRole(Role::Training).debug(), "Training");
  EXPECT_EQ(EntityRole::custom("a \"b\"").debug(), R"(Custom("a \"b\""))");
}

TEST(EntityRole, ReaderFailures) {
  // The order here is the order of the compact indexes, from Input at 0 to Custom at 6.
  const std::string names = "one of `Input`, `Template`, `Configuration`, `Reference`, `Training`, `Validation`, `Custom`";
  struct Case {
    std::string text;
    std::string error;
  };
  // An unknown map key is refused at its closing quote, column 8 for "Other", before the value is
  // looked at. Custom needs a string, so both the bare name and a null fail, with different
  // messages.
  const Case cases[] = {
      {R"("input")", "unknown variant `input`, expected " + names + " at line 1 column 7"},
      {R"({"Other":null})", "unknown variant `Other`, expected " + names + " at line 1 column 8"},
      {R"("Custom")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"Custom":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"Custom":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"Input":"x"})", "invalid type: string \"x\", expected unit at line 1 column 12"},
      {"7", "invalid type: integer `7`, expected enum EntityRole at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_json_text<EntityRole>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Custom is index 6, so 7 is the first index out of range.
  auto compact = from_compact<EntityRole>(Bytes{7});
  ASSERT_FALSE(compact.has_value());
  EXPECT_EQ(compact.error().message(), "invalid value: integer `7`, expected variant index 0 <= i < 7");
  auto value = from_json_value<EntityRole>(nlohmann::json::array({"Input"}));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "invalid type: sequence, expected string or map");
}

// Checks what the writers produce for each of the four extents, including values that look odd but
// are allowed.
TEST(UsageExtent, ShapesOfEveryExtent) {
  struct Case {
    UsageExtent extent;
    std::string text;
    // This is the byte buffer alias declared above; UsageExtent::Bytes in the table is an
    // unrelated range with a start and an end.
    Bytes bytes;
  };
  // A fraction takes a fixed eight bytes, low byte first: 0.5 is 0x3FE0000000000000 as a double,
  // so it ends in 0xE0, 0x3F. Range ends use the variable-length form: 1024 is 0x0400, written as
  // 0xFB, 0x00, 0x04. The -3.0 fraction and the range from 10 to 5 show that neither sign nor
  // order is checked.
  const Case cases[] = {
      {UsageExtent(), R"("Full")", {0}},
      {partial(0.25), R"({"Partial":{"fraction":0.25}})", {1, 0, 0, 0, 0, 0, 0, 0xD0, 0x3F}},
      {partial(0.5), R"({"Partial":{"fraction":0.5}})", {1, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
      {partial(-3.0), R"({"Partial":{"fraction":-3.0}})", {1, 0, 0, 0, 0, 0, 0, 0x08, 0xC0}},
      {UsageExtent::Bytes{0, 1024}, R"({"Bytes":{"start":0,"end":1024}})", {2, 0, 0xFB, 0x00, 0x04}},
      {UsageExtent::Bytes{0, 300}, R"({"Bytes":{"start":0,"end":300}})", {2, 0, 0xFB, 0x2C, 0x01}},
      {UsageExtent::Bytes{10, 5}, R"({"Bytes":{"start":10,"end":5}})", {2, 10, 5}},
      {UsageExtent::Subset{"rows 1-10"}, R"({"Subset":{"description":"rows 1-10"}})",
       {3, 9, 'r', 'o', 'w', 's', ' ', '1', '-', '1', '0'}},
      {UsageExtent::Subset{""}, R"({"Subset":{"description":""}})", {3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_json_text(c.extent), c.text);
    EXPECT_EQ(to_json_value(c.extent), nlohmann::json::parse(c.text));
    EXPECT_EQ(to_compact(c.extent), c.bytes);
    testing::expect_round_trip(c.extent);
  }
  EXPECT_EQ(partial(0.5).debug(), "Partial { fraction: 0.5 }");
  // The range is wrapped because debug() is called on the extent, not on the alternative inside
  // it.
  EXPECT_EQ(UsageExtent(UsageExtent::Bytes{0, 1024}).debug(), "Bytes { start: 0, end: 1024 }");
  EXPECT_EQ(UsageExtent(UsageExtent::Subset{"a"}).debug(), R"(Subset { description: "a" })");
  EXPECT_EQ(UsageExtent().debug(), "Full");
}

// Text cases come first, then values held in memory, because the two readers accept different
// forms.
TEST(UsageExtent, ReaderRules) {
  struct Case {
    std::string text;
    std::string result;  // the extent read, as JSON text, or the error
  };
  // Accepted input is compared after being written again, so it appears in normal form: a fraction
  // of 1 becomes 1.0, and the array [0,1024] becomes an object with start and end. In a short
  // array the length reported is the number of elements found, so [0] gives 1. 1e400 exceeds the
  // largest double, about 1.8e308, and fails as a number before any check on the fraction.
  const Case text_cases[] = {
      {R"({"Full":null})", R"("Full")"},
      {R"({"Partial":{"fraction":1}})", R"({"Partial":{"fraction":1.0}})"},
      {R"({"Partial":[0.25]})", R"({"Partial":{"fraction":0.25}})"},
      {R"({"Bytes":[0,1024]})", R"({"Bytes":{"start":0,"end":1024}})"},
      {R"({"Subset":["d"]})", R"({"Subset":{"description":"d"}})"},
      {R"({"Subset":{"extra":[1],"description":"d"}})", R"({"Subset":{"description":"d"}})"},
      {R"({"Bytes":[0]})", "invalid length 1, expected struct variant UsageExtent::Bytes with 2 elements at line 1 column 12"},
      {R"({"Partial":[]})", "invalid length 0, expected struct variant UsageExtent::Partial with 1 element at line 1 column 13"},
      {R"({"Subset":[]})", "invalid length 0, expected struct variant UsageExtent::Subset with 1 element at line 1 column 12"},
      {R"({"Subset":{}})", "missing field `description` at line 1 column 12"},
      {R"({"Bytes":{}})", "missing field `start` at line 1 column 11"},
      {R"({"Bytes":{"start":1}})", "missing field `end` at line 1 column 20"},
      {R"({"Bytes":{"start":-1,"end":2}})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"Bytes":{"start":1,"start":2,"end":3}})", "duplicate field `start` at line 1 column 27"},
      {R"({"Partial":{"fraction":null}})", "invalid type: null, expected f64 at line 1 column 27"},
      {R"({"Partial":{"fraction":1e400}})", "number out of range at line 1 column 28"},
      {R"({"Partial":0.5})", "invalid type: floating point `0.5`, expected struct variant UsageExtent::Partial at line 1 column 14"},
      {R"("Partial")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
      {R"("Bytes")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {R"("Subset")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"("full")", "unknown variant `full`, expected one of `Full`, `Partial`, `Bytes`, `Subset` at line 1 column 6"},
      {"null", "invalid type: null, expected enum UsageExtent at line 1 column 4"},
  };
  for (const auto& c : text_cases) {
    SCOPED_TRACE(c.text);
    auto e = from_json_text<UsageExtent>(c.text);
    // Success and failure both become a string here, so a case that succeeds when an error was
    // expected shows up as a plain mismatch.
    EXPECT_EQ(e ? to_json_text(*e) : e.error().to_string(), c.result);
  }
  struct ValueCase {
    nlohmann::json value;
    std::string error;
  };
  // The array body that the text reader takes is refused here.
  const ValueCase value_cases[] = {
      {{{"Bytes", {0, 1024}}}, "invalid type: sequence, expected struct variant"},
      {{{"Partial", 0.5}}, "invalid type: floating point `0.5`, expected struct variant"},
      {{{"Subset", nlohmann::json::object()}}, "missing field `description`"},
      // An in-memory value can hold what JSON text cannot.
      {{{"Partial", {{"fraction", std::nan("")}}}}, "invalid value: floating point `NaN`, expected a finite fraction"},
      {{{"Partial", {{"fraction", std::numeric_limits<double>::infinity()}}}},
       "invalid value: floating point `inf`, expected a finite fraction"},
  };
  for (const auto& c : value_cases) {
    // dump() prints NaN and infinity as null, so the traces of those cases do not show the real
    // value.
    SCOPED_TRACE(c.value.dump());
    auto e = from_json_value<UsageExtent>(c.value);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), c.error);
  }
}

// A non-finite fraction would be written as null and could never be read
// back, so it is refused where the extent is made and where it is read.
TEST(UsageExtent, NonFiniteFractionIsRefused) {
  // NaN and both infinities are tried because a check for just one of them would let the others
  // through.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto e = UsageExtent::partial(v);
    ASSERT_FALSE(e.has_value());
    // The factory reports a validation error of the library's own type, unlike the readers, which
    // answer with a decoding message.
    EXPECT_EQ(e.error().kind(), error::CorvaneError::Kind::Validation);
    EXPECT_TRUE(e.error().to_string().starts_with("validation error: usage extent fraction must be finite"))
        << e.error().to_string();

    // Index 1 selects Partial; the eight zeros are room for the fraction.
    Bytes bytes = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    // Copies the double as it lies in memory, which matches the compact layout on a little-endian
    // machine. This gets round partial(), which would refuse to make such an extent.
    std::memcpy(bytes.data() + 1, &v, 8);
    auto read = from_compact<UsageExtent>(bytes);
    ASSERT_FALSE(read.has_value());
    // Only the ending is compared because the number printed before it differs for each of the
    // three values.
    EXPECT_TRUE(read.error().message().ends_with("expected a finite fraction")) << read.error().message();
  }
  // Negative zero and values near the top of the double range are finite, so they must pass.
  auto ok = UsageExtent::partial(-0.0);
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(UsageExtent::partial(1e308).has_value());
}

TEST(UsageExtent, CompactFailures) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // The Partial case is 0.5 with its last byte cut off, leaving seven of eight. The Bytes case has
  // a start but no end, and the Subset case promises two characters and brings one. In the last
  // case Full is complete after one byte, so the second is left over.
  const Case cases[] = {
      {{4}, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {{1, 0, 0, 0, 0, 0, 0, 0xE0}, "io error: unexpected end of file"},
      {{2, 0}, "io error: unexpected end of file"},
      {{3, 2, 'a'}, "io error: unexpected end of file"},
      {{0, 0}, "Slice had bytes remaining after deserialization"},
  };
  for (const auto& c : cases) {
    auto e = from_compact<UsageExtent>(c.bytes);
    ASSERT_FALSE(e.has_value()) << c.error;
    EXPECT_EQ(e.error().message(), c.error);
  }
}

// Reads the whole record from an object or from an array of its four fields in order. Entity and
// role are required; time and extent default to null.
TEST(UsedEntity, ObjectAndArrayForms) {
  const UsedEntity minimal{braid_ref(), Role::Input, std::nullopt, std::nullopt};
  const std::string ref(kRefText);
  struct Case {
    std::string text;
    std::string result;  // JSON text of the record read, or the error
  };
  // Columns follow from the 26-character reference: {"entity": takes 10, so the reference ends at
  // 36 and the brace where the missing role is noticed is at 37. The unmatched entity is reported
  // at the end of its own object, column 23, since no variant can be ruled out before the whole
  // object is read.
  const Case cases[] = {
      {R"({"entity":)" + ref + R"(,"role":"Input"})",
       R"({"entity":)" + ref + R"(,"role":"Input","time":null,"extent":null})"},
      {R"({"role":{"Custom":"two words"},"entity":)" + ref + R"(,"time":5,"extent":"Full","x":[]})",
       R"({"entity":)" + ref + R"(,"role":{"Custom":"two words"},"time":5,"extent":"Full"})"},
      {"[" + ref + R"(,"Training"])", R"({"entity":)" + ref + R"(,"role":"Training","time":null,"extent":null})"},
      {"[" + ref + R"(,"Training",7])", R"({"entity":)" + ref + R"(,"role":"Training","time":7,"extent":null})"},
      {"[" + ref + R"(,"Training",null,{"Bytes":{"start":10,"end":5}}])",
       R"({"entity":)" + ref + R"(,"role":"Training","time":null,"extent":{"Bytes":{"start":10,"end":5}}})"},
      {"{}", "missing field `entity` at line 1 column 2"},
      {R"({"entity":)" + ref + "}", "missing field `role` at line 1 column 37"},
      {R"({"role":"Input"})", "missing field `entity` at line 1 column 16"},
      {"[]", "invalid length 0, expected struct UsedEntity with 4 elements at line 1 column 2"},
      {"[" + ref + "]", "invalid length 1, expected struct UsedEntity with 4 elements at line 1 column 28"},
      {"[" + ref + R"(,"Input",null,null,null])", "trailing characters at line 1 column 47"},
      {R"({"entity":)" + ref + R"(,"role":"Input","role":"Input"})", "duplicate field `role` at line 1 column 58"},
      {R"({"entity":)" + ref + R"(,"role":"Input","time":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 61"},
      {R"({"entity":{"nothing":1},"role":"Input"})",
       "data did not match any variant of untagged enum EntityReferenceHuman at line 1 column 23"},
      {R"("x")", "invalid type: string \"x\", expected struct UsedEntity at line 1 column 3"},
      {"null", "invalid type: null, expected struct UsedEntity at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = from_json_text<UsedEntity>(c.text);
    EXPECT_EQ(u ? to_json_text(*u) : u.error().to_string(), c.result);
  }
  // The table compares text only. This ties its first case to the actual field values, so a reader
  // and writer that were wrong in the same way would be caught.
  EXPECT_EQ(from_json_text<UsedEntity>(cases[0].text), minimal);

  // The value reader counts the whole array and reports 5, where the text reader complains of
  // trailing characters at the fifth element.
  auto long_value = from_json_value<UsedEntity>(nlohmann::json::array(
      {nlohmann::json::parse(kRefText), "Input", nullptr, nullptr, nullptr}));
  ASSERT_FALSE(long_value.has_value());
  EXPECT_EQ(long_value.error().to_string(), "invalid length 5, expected fewer elements in array");
  auto number = from_json_value<UsedEntity>(3);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().to_string(), "invalid type: integer `3`, expected struct UsedEntity");
}

// Checks the record's bytes after the reference: role, then time and extent, each led by a tag of
// 0 for absent or 1 for present.
TEST(UsedEntity, CompactBytesAndRoundTrips) {
  struct Case {
    UsedEntity used;
    Bytes tail;  // the bytes after the reference
  };
  // The times 250 and 251 sit on either side of the one-byte limit. 250 is the single byte 0xFA;
  // 251 needs the marker 0xFB followed by two bytes, 0xFB, 0x00. The largest 64-bit value uses the
  // marker 0xFD and eight bytes. The length before "é" is 2 because it counts UTF-8 bytes, not
  // characters.
  const Case cases[] = {
      {{braid_ref(), Role::Validation, std::nullopt, std::nullopt}, {5, 0, 0}},
      {{braid_ref(), EntityRole::custom("ab"), std::nullopt, std::nullopt}, {6, 2, 'a', 'b', 0, 0}},
      {{braid_ref(), Role::Input, types::Timestamp(250), std::nullopt}, {0, 1, 0xFA, 0}},
      {{braid_ref(), Role::Input, types::Timestamp(251), std::nullopt}, {0, 1, 0xFB, 0xFB, 0x00, 0}},
      {{braid_ref(), Role::Input, std::nullopt, UsageExtent()}, {0, 0, 1, 0}},
      {{braid_ref(), Role::Input, std::nullopt, partial(0.5)}, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
      {{braid_ref(), Role::Input, std::nullopt, UsageExtent::Bytes{0, 300}}, {0, 0, 1, 2, 0, 0xFB, 0x2C, 0x01}},
      {{braid_ref(), Role::Reference, types::Timestamp(std::numeric_limits<std::uint64_t>::max()),
        UsageExtent::Subset{"é"}},
       {3, 1, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 3, 2, 0xC3, 0xA9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json_text(c.used));
    EXPECT_EQ(to_compact(c.used), concat(ref_bytes(), c.tail));
    testing::expect_round_trip(c.used);
  }
  struct Failure {
    Bytes tail;
    std::string error;
  };
  // A tag other than 0 or 1 is refused. The tail 0, 0 lacks the extent's tag, and an absent extent
  // still has to be written, so the input runs out. With 0, 0, 0 the record is complete, so a
  // fourth byte is left over.
  const Failure failures[] = {
      {{7, 0, 0}, "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {{0, 0, 1, 4}, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {{0, 2, 0}, "tag for enum is not valid, found 2"},
      {{0, 0}, "io error: unexpected end of file"},
      {{0, 0, 0, 0}, "Slice had bytes remaining after deserialization"},
  };
  for (const auto& f : failures) {
    // The reference in front is always valid, so each error comes from the tail.
    auto u = from_compact<UsedEntity>(concat(ref_bytes(), f.tail));
    ASSERT_FALSE(u.has_value()) << f.error;
    EXPECT_EQ(u.error().message(), f.error);
  }
}

TEST(UsedEntity, WithRoleReplacesOnlyTheRole) {
  UsedEntity used{braid_ref(), EntityRole::custom("old"), types::Timestamp(9), UsageExtent::Subset{"s"}};
  // with_role() is called on a temporary copy, which keeps used intact for the field-by-field
  // comparison below.
  UsedEntity changed = UsedEntity(used).with_role(Role::Template);
  EXPECT_EQ(changed.role, EntityRole(Role::Template));
  EXPECT_EQ(changed.entity, used.entity);
  EXPECT_EQ(changed.time, used.time);
  EXPECT_EQ(changed.extent, used.extent);
  // Moving changed is fine here because its fields have already been checked and it is not used
  // again.
  EXPECT_EQ(std::move(changed).with_role(EntityRole::custom("new")).role, EntityRole::custom("new"));

  std::ostringstream os;
  // The debug form marks a present optional with Some(...), where JSON writes the bare value.
  os << used;
  EXPECT_EQ(os.str(), R"(UsedEntity { entity: ById { braid_id: "urn:braid:b" }, role: Custom("old"), )"
                      R"(time: Some(9), extent: Some(Subset { description: "s" }) })");
}

}  // namespace
}  // namespace corvane::core::activities
