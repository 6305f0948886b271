/*
 * Pins the JSON and compact forms of BraidMetadata and checks that a value survives both. full()
 * builds a value with every member set, and the round-trip test uses it whole and in part. The
 * remaining tests cover the free-form custom map, which travels inside a compact message as JSON
 * text, and the exact messages for input that does not fit. Defaults matter throughout: a member
 * left out of a JSON object reads as its default.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/braid_metadata.hpp"
#include "round_trip.hpp"

namespace corvane::core::types {
namespace {

using encoding::from_compact;
using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;
using testing::error_message;

// The values sit at the edges of the format. An empty description must stay different from an
// absent one, the repeated tag must be kept, and a custom key holding null must not vanish. The
// text with a non-ASCII letter, a slash and a control character tests escaping.
BraidMetadata full() {
  BraidMetadata m;
  m.title = SharedText("Report");
  m.description = SharedText("");
  m.tags = {SharedText("a"), SharedText("b"), SharedText("a")};
  m.custom["nested"] = nlohmann::json::parse(R"({"x":[1,2.5,null,{"y":"z"}],"t":true})");
  m.custom["text"] = "é/\u001f";
  m.custom["none"] = nullptr;
  privacy::PrivacyMetadata p;
  p.consent_obtained = true;
  p.granted_access = {agents::Did("did:key:z1")};
  m.privacy = p;
  // The nullopt leaves one optional member absent inside an attribution that is present.
  m.cross_gate = braid::CrossGateAttribution{SharedText("alpha"), SharedText("beta"),
                                             braid::CrossGateTrustEvent::MeshJoin, agents::Did("did:a"),
                                             std::nullopt, "fam"};
  return m;
}

TEST(BraidMetadata, DefaultIsWrittenWithEveryMember) {
  // Absent members are written as null and not left out.
  EXPECT_EQ(to_json_text(BraidMetadata{}),
            R"({"title":null,"description":null,"tags":[],"custom":{},"privacy":null,"cross_gate":null})");
  // Unknown members are ignored. The array form may stop early, but not before its second element:
  // [null,null] reads as the default, while ["t"] in ReaderMessages is refused with length 1.
  for (const char* text : {"{}", R"({"unknown":1})", "[null,null]"}) {
    auto got = from_json_text<BraidMetadata>(text);
    ASSERT_TRUE(got) << text << ": " << got.error().to_string();
    EXPECT_EQ(*got, BraidMetadata{}) << text;
  }
  // One zero byte for each of the six members: an absent flag for the optional ones and a count of
  // 0 for tags and custom.
  EXPECT_EQ(to_compact(BraidMetadata{}), (encoding::compact::Bytes{0, 0, 0, 0, 0, 0}));
}

TEST(BraidMetadata, SurvivesBothShapes) {
  testing::expect_round_trip(BraidMetadata{}, "default");
  testing::expect_round_trip(full(), "full");
  BraidMetadata gate_only;
  gate_only.cross_gate = full().cross_gate;
  // Sets the target agent while the other members stay at their defaults, so an attribution is
  // also read after a row of absent members. The assignment above must come first, or there would
  // be nothing to reach into.
  gate_only.cross_gate->target_agent = agents::Did("did:b");
  testing::expect_round_trip(gate_only, "cross gate");
}

// The compact shape carries each custom value as compact JSON text and
// parses it back; a text that is not JSON fails the whole message.
TEST(BraidMetadata, CustomTravelsAsJsonText) {
  BraidMetadata m;
  m.custom["k"] = nlohmann::json::parse(R"({"b":[1, {"c":null}],"a":"s"})");
  const auto bytes = to_compact(m);
  // The keys come out sorted and the blank is gone: the text is written anew from the parsed
  // value, not kept as it was given.
  const std::string expected_text = R"({"a":"s","b":[1,{"c":null}]})";
  // Three zeros stand for title, description and tags, then come one entry, the key length 1, the
  // key and the text length. The text is 28 bytes long, so its length fits in one byte.
  encoding::compact::Bytes expected = {0, 0, 0, 1, 1, 'k', static_cast<std::uint8_t>(expected_text.size())};
  expected.insert(expected.end(), expected_text.begin(), expected_text.end());
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(bytes, expected);

  struct Case {
    std::string text;
    std::string message;
  };
  // An empty message marks the case that must succeed: blanks around the value are allowed, a
  // second value is not. Positions count within the embedded text, so "1 2" fails at column 3
  // whatever bytes come before it.
  const Case cases[] = {
      {"bare", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" [1] ", ""},
  };
  for (const auto& c : cases) {
    encoding::compact::Bytes b = {0, 0, 0, 1, 1, 'k', static_cast<std::uint8_t>(c.text.size())};
    b.insert(b.end(), c.text.begin(), c.text.end());
    b.insert(b.end(), {0, 0});
    auto got = from_compact<BraidMetadata>(b);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->custom.at("k"), nlohmann::json::array({1}));
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().to_string(), c.message) << c.text;
    }
  }
}

TEST(BraidMetadata, ReaderMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Null is accepted only where a member may be absent. For tags and custom it is an error,
  // although leaving them out is fine. A second title is refused even if it is null.
  const Case cases[] = {
      {R"({"custom":null})", "invalid type: null, expected a map"},
      {R"({"custom":[]})", "invalid type: sequence, expected a map"},
      {R"({"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"title":1})", "invalid type: integer `1`, expected a string"},
      {R"({"title":"a","title":null})", "duplicate field `title`"},
      {R"(["t"])", "invalid length 1, expected struct BraidMetadata with 6 elements"},
      {"[]", "invalid length 0, expected struct BraidMetadata with 6 elements"},
      {R"({"cross_gate":{"origin_gate":"a"}})", "missing field `target_gate`"},
      {R"({"privacy":{"consent_obtained":1}})", "invalid type: integer `1`, expected a boolean"},
      {"true", "invalid type: boolean `true`, expected struct BraidMetadata"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message(from_json_text<BraidMetadata>(c.text)), c.message) << c.text;
  }
  auto title_null = from_json_text<BraidMetadata>(R"({"title":null,"cross_gate":null,"privacy":null})");
  ASSERT_TRUE(title_null);
  EXPECT_EQ(*title_null, BraidMetadata{});
  // All six members are valid here; the seventh element alone causes the refusal, and the message
  // gives the full length.
  auto seven = from_json_value<BraidMetadata>(nlohmann::json::array({nullptr, nullptr, nlohmann::json::array(),
                                                                     nlohmann::json::object(), nullptr, nullptr, 1}));
  EXPECT_EQ(error_message(seven), "invalid length 7, expected fewer elements in array");
}

}  // namespace
}  // namespace corvane::core::types
