/*
 * Sends hand-built records through JSON text, JSON values and compact bytes, and expects an equal
 * value back from each. envelopes() supplies nested records at their extremes, and the first test
 * also ties the three forms to one another and to the size and append functions. The second test
 * runs small records one at a time through the same functions, so a failure there points at a
 * single type.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"

namespace corvane::core::encoding {
namespace {

using namespace testing;

std::vector<Envelope> envelopes() {
  std::vector<Envelope> out;
  out.emplace_back();  // every field at its zero value
  Envelope full;
  // The text mixes characters that JSON must escape (quote, backslash, newline, a control byte)
  // with multi-byte UTF-8, and the numbers sit at the limits of 32-bit unsigned and 64-bit signed
  // range.
  full.point = {"p\"\\\n\x1f é/😀", 4294967295u, std::numeric_limits<std::int64_t>::min()};
  full.session = Session{"s", 65535, {"", "a", std::string(300, 'x')}, true};
  // The 300-character string has a length that does not fit in one byte, beside an empty and a
  // one-character string.
  full.notes = {{"n1", std::string("auth"), -0.0}, {"n2", std::nullopt, 1e300}, {"n3", "", 5e-324}};
  full.color = Color::Blue;
  full.shape = Shape{2.5};
  full.counters = {{"", 0}, {"min", std::numeric_limits<std::int32_t>::min()}, {"max", 2147483647}};
  full.event = Event{Created{"c"}};
  out.push_back(full);
  Envelope other = full;
  other.session = std::nullopt;
  other.shape = Shape{Empty{}};
  other.event = Event{Moved{0, 4000000000u}};
  // With the minimum in the envelope before, both ends of the signed range are covered.
  other.point.y = std::numeric_limits<std::int64_t>::max();
  out.push_back(other);
  other.shape = Shape{Rect{251, 65536}};
  other.notes.clear();
  out.push_back(other);
  return out;
}

TEST(RoundTrip, EveryShapeThroughTextValueAndCompact) {
  for (const auto& e : envelopes()) {
    const std::string text = to_json_text(e);
    // Puts the envelope's JSON into the message of any failure below, since the loop gives no
    // other sign of which one failed.
    SCOPED_TRACE(text);
    auto from_text = from_json_text<Envelope>(text);
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    EXPECT_EQ(*from_text, e);

    const nlohmann::json value = to_json_value(e);
    auto from_value = from_json_value<Envelope>(value);
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, e);

    // The value written as text (keys sorted) reads back too, and parses to
    // the same value.
    std::string sorted;
    JsonTextWriter(sorted).value(value);
    EXPECT_EQ(from_json_text<Envelope>(sorted), e);
    EXPECT_EQ(parse_json(text), value);

    const auto bytes = to_compact(e);
    EXPECT_EQ(bytes.size(), compact_size(e));
    // Equal capacity shows that the buffer was allocated at its exact size, with no spare room
    // left by growth.
    EXPECT_EQ(bytes.capacity(), bytes.size());
    auto from_bytes = from_compact<Envelope>(bytes);
    ASSERT_TRUE(from_bytes) << from_bytes.error().to_string();
    EXPECT_EQ(*from_bytes, e);

    // Appending writes the same bytes after what is already there.
    compact::Bytes appended = {0xAA};
    append_compact(appended, e);
    // Skips the one byte that was there beforehand; the rest must match the standalone encoding.
    EXPECT_EQ(compact::Bytes(appended.begin() + 1, appended.end()), bytes);
    std::string appended_text = "x";
    append_json_text(appended_text, e);
    EXPECT_EQ(appended_text, "x" + text);
  }
}

TEST(RoundTrip, EachRecordOnItsOwn) {
  auto check = [](const auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    EXPECT_EQ(from_json_text<T>(to_json_text(v)), v);
    EXPECT_EQ(from_json_value<T>(to_json_value(v)), v);
    const auto b = to_compact(v);
    EXPECT_EQ(b.size(), compact_size(v));
    EXPECT_EQ(from_compact<T>(b), v);
  };
  check(Point{"a", 1, -1});
  check(Session{"s", 0, {}, false});
  check(Note{"t", "a", 0.1});
  check(Note{"t", std::nullopt, std::nullopt});
  check(Shape{Empty{}});
  check(Shape{-1.0});
  check(Shape{Rect{0, 0}});
  check(Event{Created{""}});
  check(Event{Moved{7, 8}});
  check(Target{std::string("t")});
  check(Target{Point{"q", 2, 3}});
  check(Target{std::uint64_t{18446744073709551615ULL}});
  check(std::vector<Color>{Color::Red, Color::Blue});
}

}  // namespace
}  // namespace corvane::core::encoding
