/*
 * Pins how a witness is built, written and read back, in JSON and in the compact binary form. The
 * constructors are checked field by field, with their clock-based times held against readings
 * taken around the calls. Reading is checked through a table of JSON texts that gives either the
 * expected witness or the exact error. Round trips then confirm that what is written can be read
 * again, for single witnesses and for a list.
 */
#include <gtest/gtest.h>

#include <vector>
#include <nlohmann/json.hpp>

#include "round_trip.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/witness/witness.hpp"

namespace corvane::core::witness {
namespace {

using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_json_text;
using testing::error_message;

// Sets both optionals as well, so round trips cover their present form. The time is above 2^53, so
// passing it through a double would lose its last digits.
Witness full() {
  Witness w;
  w.agent = agents::Did("did:key:z6Mk");
  w.kind = "signature";
  w.evidence = "q83v";
  w.witnessed_at = types::Timestamp(1'700'000'000'123'456'789ULL);
  w.encoding = "base64";
  w.algorithm = "ed25519";
  w.tier = "gateway";
  w.context = "alpha->beta";
  return w;
}

TEST(Witness, PlaceholderIsWrittenInFull) {
  // The placeholder stamps itself from the clock, so its time can only be bounded by a reading on
  // either side.
  const std::uint64_t before = types::current_timestamp_nanos();
  const Witness w = Witness::unsigned_placeholder();
  const std::uint64_t after = types::current_timestamp_nanos();
  EXPECT_GE(w.witnessed_at.nanos, before);
  EXPECT_LE(w.witnessed_at.nanos, after);
  // The whole text is compared, which fixes key order and shows that empty optionals are written
  // as null, not left out.
  EXPECT_EQ(to_json_text(w), R"({"agent":"","kind":"marker","evidence":"","witnessed_at":)" +
                                 std::to_string(w.witnessed_at.nanos) +
                                 R"(,"encoding":"none","algorithm":null,"tier":"open","context":null})");
  // The empty agent must read back too: the key is required, but its text may be empty.
  testing::expect_round_trip(w);
}

TEST(Witness, Ed25519Constructors) {
  const agents::Did agent("did:key:z6MkAgent");
  std::vector<std::uint8_t> signature(64);
  // The product wraps at 256, so element 37 (259) becomes 3. The first twelve bytes, 0, 7, 14 up
  // to 77, do not wrap and give the sixteen base64 characters checked below.
  for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(i * 7);

  struct Case {
    Witness w;
    std::string tier;
    std::optional<std::string> context;
  };
  // Taken before the table, because the constructors run while the table is being initialised.
  const std::uint64_t before = types::current_timestamp_nanos();
  const Case cases[] = {
      {Witness::from_ed25519(agent, signature), "local", std::nullopt},
      {Witness::from_halden_ed25519(agent, signature), "halden", std::nullopt},
      {Witness::from_gateway_ed25519(agent, signature, "alpha->beta"), "gateway", "alpha->beta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.agent, agent);
    EXPECT_EQ(c.w.kind, "signature");
    // 64 bytes are 21 groups of three plus one byte: 84 characters, then 4 more ending in two
    // padding signs.
    EXPECT_EQ(c.w.evidence.size(), 88u);
    EXPECT_TRUE(c.w.evidence.ends_with("==")) << c.w.evidence;
    EXPECT_TRUE(c.w.evidence.starts_with("AAcOFRwjKjE4P0ZN")) << c.w.evidence;
    EXPECT_GE(c.w.witnessed_at.nanos, before);
    EXPECT_EQ(c.w.encoding, "base64");
    EXPECT_EQ(c.w.algorithm, "ed25519");
    EXPECT_EQ(c.w.tier, c.tier);
    EXPECT_EQ(c.w.context, c.context);
    testing::expect_round_trip(c.w, c.tier);
  }
  // An empty signature is accepted and gives empty evidence, still labelled base64.
  const Witness empty = Witness::from_ed25519(agent, {});
  EXPECT_EQ(empty.evidence, "");
  EXPECT_EQ(empty.encoding, "base64");
}

// Every field but the agent falls back to its reader default, in the object
// form and when an array ends early; null is taken only by the optionals.
TEST(Witness, ReaderDefaultsAndMessages) {
  // Kind and encoding are assigned because the reader must supply "signature" and "hex" for them;
  // the other members stay as a new Witness has them.
  Witness agent_only;
  agent_only.agent = agents::Did("did:a");
  agent_only.kind = "signature";
  agent_only.encoding = "hex";

  Witness with_evidence = agent_only;
  with_evidence.kind = "marker";
  with_evidence.evidence = "ab";

  struct Case {
    std::string text;
    std::optional<Witness> expected;
    std::string message;
  };
  // Texts are used rather than built values because a parsed object keeps one entry per key, so a
  // repeated `agent` could no longer be seen. An unknown key is skipped whatever its value.
  const Case cases[] = {
      {R"({"agent":"did:a"})", agent_only, ""},
      {R"(["did:a"])", agent_only, ""},
      {R"(["did:a","marker","ab"])", with_evidence, ""},
      {R"({"evidence":"ab","agent":"did:a","kind":"marker","tier":null,"unknown":[1]})", with_evidence, ""},
      {R"({"agent":"did:a","algorithm":null,"context":null})", agent_only, ""},
      {"{}", std::nullopt, "missing field `agent`"},
      {R"({"kind":"marker"})", std::nullopt, "missing field `agent`"},
      {"[]", std::nullopt, "invalid length 0, expected struct Witness with 8 elements"},
      {R"({"agent":"did:a","kind":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"agent":"did:a","encoding":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"agent":"did:a","witnessed_at":null})", std::nullopt, "invalid type: null, expected u64"},
      {R"({"agent":"did:a","witnessed_at":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"agent":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"agent":"did:a","agent":"did:b"})", std::nullopt, "duplicate field `agent`"},
      {R"(["did:a","k","e",0,"hex",null,null,null,1])", std::nullopt, "trailing characters"},
      {R"("did:a")", std::nullopt, R"(invalid type: string "did:a", expected struct Witness)"},
  };
  for (const auto& c : cases) {
    auto got = from_json_text<Witness>(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_EQ(error_message(got), c.message) << c.text;
    }
  }
  // A built array knows its size, so one element too many is reported as length 9, where the text
  // reader stops after the eighth and reports trailing characters.
  auto long_array = from_json_value<Witness>(nlohmann::json::array({"did:a", "k", "e", 0, "hex", nullptr, nullptr, nullptr, 1}));
  EXPECT_EQ(error_message(long_array), "invalid length 9, expected fewer elements in array");
}

TEST(Witness, CompactShapeHoldsEveryField) {
  Witness w;
  w.agent = agents::Did("a");
  w.kind = "k";
  w.evidence = "";
  w.witnessed_at = types::Timestamp(251);
  w.encoding = "e";
  w.tier = "t";
  using Bytes = encoding::compact::Bytes;
  // Strings carry a length byte first, so the empty evidence is a lone 0. The time 251 equals the
  // marker byte 0xFB and cannot stand alone: it becomes the marker, then 251 in two bytes, low
  // byte first. An optional starts with 0 for none or 1 for present, so the tier is 1, 1, 't'.
  EXPECT_EQ(encoding::to_compact(w), (Bytes{1, 'a', 1, 'k', 0, 0xFB, 0xFB, 0x00, 1, 'e', 0, 1, 1, 't', 0}));
  testing::expect_round_trip(w);
  testing::expect_round_trip(full());
  // Defaults play no part in the compact shape: every field must be there.
  EXPECT_EQ(error_message(encoding::from_compact<Witness>(Bytes{1, 'a'})), "io error: unexpected end of file");

  // The two witnesses differ in encoded length, so the second reads correctly only if the first is
  // consumed exactly to its end.
  const std::vector<Witness> list = {full(), w};
  testing::expect_round_trip(list);
}

}  // namespace
}  // namespace corvane::core::witness
