/*
 * Checks how Session, its vertices and its two enumerations are read from and written to JSON
 * text, in-memory JSON values and compact bytes. Most JSON tests start from the valid document of
 * session_json, change one thing, read it back and compare either the fields or the exact error
 * text. The compact tests build their sessions with the shared fixture and then edit the written
 * bytes, relying on the fixed layout at the end of a session. Value and text readers word some
 * errors differently, and only text errors carry a line and column, so the two are tested apart.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane-compression/session.hpp"
#include "corvane-core/encoding/api.hpp"
#include "session_fixture.hpp"

namespace corvane::compression {
namespace {

using core::encoding::from_compact;
using core::encoding::from_json_text;
using core::encoding::from_json_value;
using core::encoding::to_compact;
using core::encoding::to_json_text;
using core::encoding::to_json_value;
using nlohmann::json;

// A complete vertex object; tests change one member at a time.
json vertex_json() {
  // The optional metadata member is left out, so each document built from this one also shows that
  // a vertex reads without it. The empty list needs json::array(), because an empty brace pair
  // would give null.
  return {{"id", "a"},          {"data_hash", "sha256:a"}, {"mime_type", "text/plain"}, {"size", 10},
          {"parents", json::array()}, {"timestamp", 7},     {"agent", "did:key:alice"},   {"activity_type", "Creation"},
          {"committed", true}};
}

// Builds a new document on each call, so a test may change its copy freely. Session metadata is
// left out here as well; tests that need it add it.
json session_json() {
  return {{"id", "s1"},           {"vertices", json::array({vertex_json()})},
          {"started_at", 1000},   {"ended_at", 2000},
          {"outcome", "Committed"}, {"compression_hint", "Auto"},
          {"compute_units", 1.5}};
}

// Sends one value through text, in-memory JSON and compact bytes, and expects an equal value from
// each. A failed ASSERT leaves only this helper, so the calling test carries on. The value must
// hold no metadata entries when it is a Session, since the compact reader refuses those and the
// last leg would fail.
template <class T>
void expect_round_trip(const T& v) {
  auto text = from_json_text<T>(to_json_text(v));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, v);
  auto value = from_json_value<T>(to_json_value(v));
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(*value, v);
  const auto bytes = to_compact(v);
  // The size is worked out by a separate call, so it must agree with the number of bytes really
  // written.
  EXPECT_EQ(core::encoding::compact_size(v), bytes.size());
  auto compact = from_compact<T>(bytes);
  ASSERT_TRUE(compact) << compact.error().to_string();
  EXPECT_EQ(*compact, v);
}

TEST(SessionJson, ReadsTheObjectForm) {
  auto s = from_json_value<Session>(session_json());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->id, "s1");
  EXPECT_EQ(s->started_at.nanos, 1000u);
  // ended_at is optional, so its presence is asserted before it is dereferenced on the next line.
  ASSERT_TRUE(s->ended_at);
  EXPECT_EQ(s->ended_at->nanos, 2000u);
  EXPECT_EQ(s->compute_units, 1.5);
  // The document has no metadata key, and absence reads as an empty map rather than as a missing
  // field.
  EXPECT_TRUE(s->metadata.empty());
  ASSERT_EQ(s->vertices.size(), 1u);
  const SessionVertex& v = s->vertices[0];
  EXPECT_EQ(v.data_hash.str(), "sha256:a");
  EXPECT_EQ(v.agent.str(), "did:key:alice");
  EXPECT_TRUE(v.committed);
  EXPECT_TRUE(v.metadata.empty());
  expect_round_trip(*s);
}

TEST(SessionJson, OptionalMembersDefaultsAndUnknownKeys) {
  // Each case pairs an edit of the valid document with a check of the session read from it. The
  // check runs twice, once for each reader, so it must not depend on which one produced the
  // session.
  struct Case {
    std::string label;
    std::function<void(json&)> change;
    std::function<void(const Session&)> check;
  };
  // Nested braces follow the JSON library's rule: a list made up only of pairs that start with a
  // string becomes an object, and other lists become arrays. So {{"n", {1, {{"x", nullptr}}}}} is
  // {"n":[1,{"x":null}]}, while {1, 2} is the array [1,2].
  const Case cases[] = {
      {"ended_at null is absent", [](json& j) { j["ended_at"] = nullptr; },
       [](const Session& s) { EXPECT_FALSE(s.ended_at); }},
      {"ended_at missing is absent", [](json& j) { j.erase("ended_at"); },
       [](const Session& s) { EXPECT_FALSE(s.ended_at); }},
      {"integer compute units become a float", [](json& j) { j["compute_units"] = 3; },
       [](const Session& s) { EXPECT_EQ(s.compute_units, 3.0); }},
      {"metadata of any values", [](json& j) { j["metadata"] = {{"n", {1, {{"x", nullptr}}}}}; },
       [](const Session& s) { EXPECT_EQ(s.metadata.at("n"), json::parse(R"([1,{"x":null}])")); }},
      {"unknown keys are skipped", [](json& j) { j["extra"] = {1, 2}; j["vertices"][0]["more"] = "x"; },
       [](const Session& s) { EXPECT_EQ(s.vertices.size(), 1u); }},
      {"variant as single-key object", [](json& j) { j["outcome"] = {{"Rollback", nullptr}}; j["compression_hint"] = {{"Ephemeral", nullptr}}; },
       [](const Session& s) {
         // A variant without data may be given as "Rollback" or as {"Rollback":null}; both forms
         // name the same variant.
         EXPECT_EQ(s.outcome, SessionOutcome::Rollback);
         EXPECT_EQ(s.compression_hint, CompressionHint::Ephemeral);
       }},
      {"custom activity type", [](json& j) { j["vertices"][0]["activity_type"] = {{"Custom", {{"type_uri", "x:y"}}}}; },
       [](const Session& s) { EXPECT_EQ(s.vertices[0].activity_type, core::activities::ActivityType::custom("x:y")); }},
      {"vertex metadata", [](json& j) { j["vertices"][0]["metadata"] = {{"k", "v"}}; },
       [](const Session& s) { EXPECT_EQ(s.vertices[0].metadata.at("k"), "v"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh document for each case keeps one edit from leaking into the next.
    json j = session_json();
    c.change(j);
    auto from_value = from_json_value<Session>(j);
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    c.check(*from_value);
    // The same edited document is read again from its text, so both readers must accept it and
    // give the same fields.
    auto from_text = from_json_text<Session>(j.dump());
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    c.check(*from_text);
  }
}

TEST(SessionJson, ArrayForm) {
  // Without keys, position decides the field: id, data_hash, mime_type, size, parents, timestamp,
  // agent, activity_type, committed. Only the trailing metadata may be left off, as it is here
  // with nine elements.
  const json vertex = json::array({"a", "sha256:a", "text/plain", 10, json::array({"p"}), 7, "did:key:alice",
                                   "Review", false});
  // Seven elements, with metadata left off. The null in fourth place stands for ended_at; dropping
  // it would shift "NoOp" into that place.
  const json session = json::array({"s1", json::array({vertex}), 1000, nullptr, "NoOp", "Single", 2});
  auto s = from_json_value<Session>(session);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE(s->ended_at);
  EXPECT_EQ(s->outcome, SessionOutcome::NoOp);
  EXPECT_EQ(s->compression_hint, CompressionHint::Single);
  ASSERT_EQ(s->vertices.size(), 1u);
  EXPECT_EQ(s->vertices[0].parents, std::vector<std::string>{"p"});
  EXPECT_EQ(s->vertices[0].activity_type, core::activities::ActivityType::Kind::Review);
  EXPECT_FALSE(s->vertices[0].committed);

  // With the metadata given too.
  json full = session;
  // Adds the object {"k":1} as the eighth element, the place of the session's metadata.
  full.push_back({{"k", 1}});
  auto with_metadata = from_json_text<Session>(full.dump());
  ASSERT_TRUE(with_metadata) << with_metadata.error().to_string();
  EXPECT_EQ(with_metadata->metadata.at("k"), 1);
}

// Hostile and malformed documents are refused with the reader's own texts.
TEST(SessionJson, ReaderErrorsFromValues) {
  // The error lists the variants in the same order as the compact indices: Committed is written as
  // 0 and NoOp as 3. Reordering or adding variants changes both this text and the bytes.
  const std::string outcomes = "one of `Committed`, `Rollback`, `InProgress`, `NoOp`";
  const std::string hints = "one of `Single`, `Auto`, `Atomic`, `Ephemeral`, `Important`";
  // make builds the document only when its case runs, and error is the complete message without a
  // position.
  struct Case {
    std::string label;
    std::function<json()> make;
    std::string error;
  };
  // Turns an edit into a maker of documents. The returned lambda captures f by copy because it is
  // called after this one has returned.
  const auto changed = [](std::function<void(json&)> f) {
    return [f] {
      json j = session_json();
      f(j);
      return j;
    };
  };
  // With several members gone, the first in field order is named: erasing compute_units and
  // started_at reports `started_at`, whichever was erased first. Array lengths in the messages
  // count all fields, metadata included. A session array of 6 is refused as wanting 8, although 7
  // elements are enough in ArrayForm. An array must also hold a place for ended_at, while an
  // object may omit the key.
  const Case cases[] = {
      {"not an object", [] { return json("x"); }, "invalid type: string \"x\", expected struct Session"},
      {"missing id", changed([](json& j) { j.erase("id"); }), "missing field `id`"},
      {"missing vertices", changed([](json& j) { j.erase("vertices"); }), "missing field `vertices`"},
      {"missing started_at", changed([](json& j) { j.erase("started_at"); }), "missing field `started_at`"},
      {"missing outcome", changed([](json& j) { j.erase("outcome"); }), "missing field `outcome`"},
      {"missing hint", changed([](json& j) { j.erase("compression_hint"); }), "missing field `compression_hint`"},
      {"missing compute units", changed([](json& j) { j.erase("compute_units"); }), "missing field `compute_units`"},
      {"first missing field only", changed([](json& j) { j.erase("compute_units"); j.erase("started_at"); }),
       "missing field `started_at`"},
      {"vertex without parents", changed([](json& j) { j["vertices"][0].erase("parents"); }), "missing field `parents`"},
      {"vertex without committed", changed([](json& j) { j["vertices"][0].erase("committed"); }),
       "missing field `committed`"},
      {"vertex without activity type", changed([](json& j) { j["vertices"][0].erase("activity_type"); }),
       "missing field `activity_type`"},
      {"vertex not an object", changed([](json& j) { j["vertices"][0] = 1; }),
       "invalid type: integer `1`, expected struct SessionVertex"},
      {"vertices not an array", changed([](json& j) { j["vertices"] = json::object(); }),
       "invalid type: map, expected a sequence"},
      {"lower-case outcome", changed([](json& j) { j["outcome"] = "committed"; }),
       "unknown variant `committed`, expected " + outcomes},
      {"unknown hint", changed([](json& j) { j["compression_hint"] = "Never"; }),
       "unknown variant `Never`, expected " + hints},
      {"outcome of the wrong type", changed([](json& j) { j["outcome"] = 1; }),
       "invalid type: integer `1`, expected string or map"},
      {"hint object with two keys", changed([](json& j) { j["compression_hint"] = {{"Auto", nullptr}, {"Single", nullptr}}; }),
       "invalid value: map, expected map with a single key"},
      {"negative size", changed([](json& j) { j["vertices"][0]["size"] = -1; }),
       "invalid value: integer `-1`, expected u64"},
      {"fractional timestamp", changed([](json& j) { j["vertices"][0]["timestamp"] = 1.5; }),
       "invalid type: floating point `1.5`, expected u64"},
      {"started_at null", changed([](json& j) { j["started_at"] = nullptr; }), "invalid type: null, expected u64"},
      {"compute units as text", changed([](json& j) { j["compute_units"] = "1"; }),
       "invalid type: string \"1\", expected f64"},
      {"parent not a string", changed([](json& j) { j["vertices"][0]["parents"] = {1}; }),
       "invalid type: integer `1`, expected a string"},
      {"committed as number", changed([](json& j) { j["vertices"][0]["committed"] = 1; }),
       "invalid type: integer `1`, expected a boolean"},
      {"metadata null", changed([](json& j) { j["metadata"] = nullptr; }), "invalid type: null, expected a map"},
      {"agent not a string", changed([](json& j) { j["vertices"][0]["agent"] = json::object(); }),
       "invalid type: map, expected a string"},
      {"session array too short", [] { return json::array({"s1", json::array(), 1000, nullptr, "NoOp", "Auto"}); },
       "invalid length 6, expected struct Session with 8 elements"},
      {"session array too long",
       [] { return json::array({"s1", json::array(), 1000, nullptr, "NoOp", "Auto", 1, json::object(), 9}); },
       "invalid length 9, expected fewer elements in array"},
      {"ended_at needs its element in an array", [] { return json::array({"s1", json::array(), 1000}); },
       "invalid length 3, expected struct Session with 8 elements"},
      {"vertex array too short", changed([](json& j) { j["vertices"][0] = json::array({"a", "h", "m", 1, json::array(), 2, "d", "Creation"}); }),
       "invalid length 8, expected struct SessionVertex with 10 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = from_json_value<Session>(c.make());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // A document already in memory has no lines or columns, so its errors must carry no position.
    EXPECT_FALSE(r.error().position());
  }
}

// These compare to_string(), which adds the position to the message, so any change to a text here
// also moves the expected column.
TEST(SessionJson, ReaderErrorsFromTextCarryPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and mark where the reader stopped. In {"id":"a","id":"b"} the second key
  // closes at column 14. A missing field is known only at the closing brace, hence column 28, and
  // empty input gives column 0. A ninth array element is reported here as trailing characters,
  // where the value reader gives an invalid length.
  const Case cases[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","vertices":[{"id":"v","id":"w"}]})", "duplicate field `id` at line 1 column 36"},
      {R"(["s1",[],1000,null,"NoOp","Auto",1,{},9])", "trailing characters at line 1 column 39"},
      {R"({"id":"s1","outcome":"NoOp"})", "missing field `vertices` at line 1 column 28"},
      {R"({"id":"s1")", "EOF while parsing an object at line 1 column 10"},
      {R"(["s1",[)", "EOF while parsing a list at line 1 column 7"},
      {R"({"outcome":7})", "invalid type: integer `7`, expected enum SessionOutcome at line 1 column 12"},
      {R"({"vertices":[7]})", "invalid type: integer `7`, expected struct SessionVertex at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_json_text<Session>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Nesting is bounded: a deep metadata value is refused, not recursed into.
  const std::string deep = R"({"id":"s","vertices":[],"started_at":0,"outcome":"NoOp","compression_hint":"Auto",)"
                           R"("compute_units":0,"metadata":{"k":)" +
                           std::string(200, '[') + std::string(200, ']') + "}}";
  // The brackets balance and all required fields are present, so depth is the only reason left to
  // refuse this text.
  auto r = from_json_text<Session>(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
}

TEST(SessionCompact, RoundTripAndLayout) {
  // The changes below cover what the plain diamond lacks: a present ended_at, a fraction with an
  // exact binary form, and an activity type that carries a string.
  Session s = testing::diamond();
  s.ended_at = core::types::Timestamp(99);
  s.compute_units = 0.25;
  s.vertices[1].activity_type = core::activities::ActivityType::custom("x:y");
  expect_round_trip(s);

  // The tail of the session: ended_at (1, 99), outcome 0, hint 1, the float,
  // and the empty metadata map.
  const auto bytes = to_compact(s);
  // 0.25 is 0x3FD0000000000000 as a double and is stored low byte first, which puts 0xD0, 0x3F at
  // the end of its eight bytes. The whole tail is 13 bytes long.
  const std::vector<std::uint8_t> tail = {1, 99, 0, 1, 0, 0, 0, 0, 0, 0, 0xD0, 0x3F, 0};
  // Guards the subtraction below, which would otherwise step before the start of a shorter buffer.
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

TEST(SessionCompact, RefusesMetadataAndOutOfRangeIndices) {
  const Session plain = testing::make_session({{"a", {}}});
  const auto plain_bytes = to_compact(plain);
  // Shows that the unchanged bytes can be read, so each later failure comes from the change made
  // to them.
  ASSERT_TRUE(from_compact<Session>(plain_bytes));

  // A session map with one entry: key, then a value the compact shape cannot hold.
  Session with_meta = plain;
  // Writing metadata to the compact form works; it is the reader that refuses it, since the value
  // does not say what type it has.
  with_meta.metadata["k"] = 1;
  auto r = from_compact<Session>(to_compact(with_meta));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), std::string(core::encoding::compact::kSelfDescribing));

  Session vertex_meta = plain;
  vertex_meta.vertices[0].metadata["k"] = "v";
  // Metadata on a vertex is refused just as it is on the session.
  EXPECT_FALSE(from_compact<Session>(to_compact(vertex_meta)).has_value());

  // outcome and hint indices sit at fixed places from the end: ..., outcome,
  // hint, 8 float bytes, metadata count.
  auto bytes = plain_bytes;
  // Counted from the end: 1 metadata count, 8 float bytes, 1 hint and 1 outcome make 11. This
  // holds only while the metadata is empty and both indices take one byte.
  const std::size_t outcome_at = bytes.size() - 11;
  // Four outcomes use the indices 0 to 3, so 4 is the first one out of range.
  bytes[outcome_at] = 4;
  auto bad_outcome = from_compact<Session>(bytes);
  ASSERT_FALSE(bad_outcome.has_value());
  EXPECT_EQ(bad_outcome.error().message(), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  // Restores the valid outcome first. The outcome is read before the hint, so its error would
  // otherwise hide the one under test.
  bytes = plain_bytes;
  bytes[outcome_at + 1] = 5;
  auto bad_hint = from_compact<Session>(bytes);
  ASSERT_FALSE(bad_hint.has_value());
  EXPECT_EQ(bad_hint.error().message(), "invalid value: integer `5`, expected variant index 0 <= i < 5");

  // Truncated at every length: an error, never a crash.
  for (std::size_t n = 0; n < plain_bytes.size(); ++n) {
    // Starts with no bytes at all and stops one short of the full length. Even the longest prefix
    // must fail, because it lacks the metadata count. The span only views plain_bytes, so nothing
    // is copied.
    EXPECT_FALSE(from_compact<Session>(std::span(plain_bytes.data(), n)).has_value()) << n;
  }
  // A forged vertex count does not allocate ahead of the data.
  const std::vector<std::uint8_t> forged = {1, 's', 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // The input holds the one-letter id and the count and then ends, so the reader must find the
  // vertices missing without first reserving room for them.
  EXPECT_FALSE(from_compact<Session>(forged).has_value());
}

// A variant alone is a quoted name in JSON and a single index byte in the compact form. The last
// variant of each enumeration is the one written here, so an insertion before it shows up.
TEST(EnumerationNames, WrittenAsVariantNames) {
  EXPECT_EQ(to_json_text(SessionOutcome::InProgress), R"("InProgress")");
  EXPECT_EQ(to_json_text(CompressionHint::Important), R"("Important")");
  EXPECT_EQ(to_compact(SessionOutcome::NoOp), std::vector<std::uint8_t>{3});
  EXPECT_EQ(to_compact(CompressionHint::Important), std::vector<std::uint8_t>{4});
  // A wrong type gets a different expectation from each reader: "string or map" from a value, and
  // the enumeration's own name with a position from text.
  auto e = from_json_value<SessionOutcome>(json(1));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "invalid type: integer `1`, expected string or map");
  auto t = from_json_text<CompressionHint>("1");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "invalid type: integer `1`, expected enum CompressionHint at line 1 column 1");
}

}  // namespace
}  // namespace corvane::compression
