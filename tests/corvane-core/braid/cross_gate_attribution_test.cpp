/*
 * Checks how a trust event between two gates is worded, turned into a provenance activity, and
 * carried through JSON and compact bytes. The tests start from one helper value with both optional
 * fields unset and change just the fields under test. Strings and bytes are compared exactly, so a
 * changed separator, field order or event number shows up here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <nlohmann/json.hpp>

#include "round_trip.hpp"
#include "corvane-core/braid/cross_gate_attribution.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::braid {
namespace {

using encoding::from_compact;
using encoding::from_json_text;
using encoding::from_json_value;
using encoding::to_compact;
using encoding::to_json_text;
using encoding::to_json_value;
using testing::error_message;
using E = CrossGateTrustEvent;

CrossGateAttribution attribution(E event = E::MeshJoin) {
  return {types::SharedText("alpha"), types::SharedText("beta"), event, agents::Did("did:key:origin"),
          std::nullopt, std::nullopt};
}

TEST(CrossGateAttribution, DerivedTexts) {
  CrossGateAttribution a = attribution();
  EXPECT_EQ(a.gate_context(), "alpha->beta");
  EXPECT_EQ(a.content_hash_seed(), "trust:alpha:beta:mesh_join:did:key:origin");

  // Target agent and family take no part in the seed; the event does.
  CrossGateAttribution b = a;
  b.target_agent = agents::Did("did:key:target");
  b.family_id = "fam";
  EXPECT_EQ(b.content_hash_seed(), a.content_hash_seed());
  EXPECT_NE(attribution(E::MeshLeave).content_hash_seed(), a.content_hash_seed());

  // Nothing is escaped or checked.
  CrossGateAttribution odd{types::SharedText("a:b->c"), types::SharedText(""), E::TrustIssuerRegistered,
                           agents::Did("not-a-did"), std::nullopt, std::nullopt};
  // Separators may also occur inside a gate name, and an empty target leaves two colons side by
  // side in the seed, so neither text can be split back reliably into its parts.
  EXPECT_EQ(odd.gate_context(), "a:b->c->");
  EXPECT_EQ(odd.content_hash_seed(), "trust:a:b->c::trust_issuer_registered:not-a-did");

  // The seed's length, measured without making it.
  for (const CrossGateAttribution& c : {a, b, odd, attribution(E::MeshLeave)}) {
    // The size must move in step with the seed: a new prefix, separator or event name has to reach
    // both. The values cover set optional fields, an empty gate name and three event names of
    // different lengths.
    EXPECT_EQ(c.content_hash_seed_size(), c.content_hash_seed().size()) << c.content_hash_seed();
  }
}

TEST(CrossGateAttribution, ToActivity) {
  using K = activities::ActivityType::Kind;
  struct Case {
    E event;
    K type;
  };
  // The mapping is not one to one: both enrollment events become GateEnrollment, so the activity
  // type alone cannot give the event back. The description still carries the event's JSON name.
  const Case cases[] = {
      {E::KeyExchange, K::KeyExchange},       {E::TrustIssuerRegistered, K::TrustEstablishment},
      {E::GateEnrollment, K::GateEnrollment}, {E::FamilyEnrollment, K::GateEnrollment},
      {E::CrossGateAttestation, K::CrossGateAttestation}, {E::MeshJoin, K::MeshJoin},
      {E::MeshLeave, K::MeshLeave},
  };
  for (const auto& c : cases) {
    const auto activity = attribution(c.event).to_activity(types::Timestamp(5));
    EXPECT_EQ(activity.activity_type.kind(), c.type) << c.event;
  }

  // A timestamp in the past is kept; the single association has no
  // principal unless a target agent is given.
  const auto a = attribution(E::MeshJoin).to_activity(types::Timestamp(1));
  EXPECT_EQ(a.started_at_time, types::Timestamp(1));
  EXPECT_FALSE(a.ended_at_time);
  EXPECT_TRUE(a.used.empty());
  EXPECT_TRUE(a.id.str().starts_with("urn:activity:uuid:")) << a.id.str();
  ASSERT_EQ(a.was_associated_with.size(), 1u);
  EXPECT_EQ(a.was_associated_with[0], agents::AgentAssociation(agents::Did("did:key:origin"), agents::AgentRole::creator()));
  EXPECT_EQ(a.metadata.description, "Cross-gate mesh_join (alpha->beta)");
  EXPECT_FALSE(a.metadata.software);
  EXPECT_FALSE(a.metadata.software_version);
  EXPECT_TRUE(a.metadata.parameters.empty());
  EXPECT_EQ(a.tsmk, activities::ActivityTessmark{});

  CrossGateAttribution on_behalf = attribution(E::KeyExchange);
  on_behalf.target_agent = agents::Did("did:key:target");
  const auto b = on_behalf.to_activity(types::Timestamp(2));
  ASSERT_EQ(b.was_associated_with.size(), 1u);
  // A target agent gets no association of its own; it becomes the principal of the origin agent's
  // single association, which keeps the creator role.
  EXPECT_EQ(b.was_associated_with[0].on_behalf_of, agents::Did("did:key:target"));
  EXPECT_EQ(b.was_associated_with[0].role, agents::AgentRole::creator());
  EXPECT_NE(b.id, a.id);
}

TEST(CrossGateAttribution, EventNames) {
  struct Case {
    E event;
    std::string_view json;
    std::string debug;
  };
  const Case cases[] = {
      {E::KeyExchange, "key_exchange", "KeyExchange"},
      {E::TrustIssuerRegistered, "trust_issuer_registered", "TrustIssuerRegistered"},
      {E::GateEnrollment, "gate_enrollment", "GateEnrollment"},
      {E::FamilyEnrollment, "family_enrollment", "FamilyEnrollment"},
      {E::CrossGateAttestation, "cross_gate_attestation", "CrossGateAttestation"},
      {E::MeshJoin, "mesh_join", "MeshJoin"},
      {E::MeshLeave, "mesh_leave", "MeshLeave"},
  };
  // Follows the rows, which stand in the order of the compact numbering: KeyExchange is 0 and
  // MeshLeave is 6. A row moved out of that order fails the byte check even when its names are
  // right.
  std::uint8_t index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(json_name(c.event), c.json);
    std::ostringstream os;
    os << c.event;
    EXPECT_EQ(os.str(), c.debug);
    EXPECT_EQ(to_json_value(c.event), std::string(c.json));
    EXPECT_EQ(to_compact(c.event), encoding::compact::Bytes{index});
    testing::expect_round_trip(attribution(c.event), c.debug);
    ++index;
  }
}

TEST(CrossGateAttribution, JsonWriters) {
  CrossGateAttribution a = attribution();
  // The text writer keeps one fixed field order and writes unset optional fields as null instead
  // of leaving them out.
  EXPECT_EQ(to_json_text(a),
            R"({"origin_gate":"alpha","target_gate":"beta","trust_event":"mesh_join","origin_agent":"did:key:origin",)"
            R"("target_agent":null,"family_id":null})");
  a.target_agent = agents::Did("did:t");
  a.family_id = "f";
  // nlohmann::json sorts object keys, so this dump starts with family_id although the text form
  // starts with origin_gate.
  EXPECT_EQ(to_json_value(a).dump(),
            R"({"family_id":"f","origin_agent":"did:key:origin","origin_gate":"alpha","target_agent":"did:t",)"
            R"("target_gate":"beta","trust_event":"mesh_join"})");
  testing::expect_round_trip(a);
}

TEST(CrossGateAttribution, Readers) {
  const std::string head = R"("origin_gate":"alpha","target_gate":"beta","trust_event":)";
  struct Case {
    std::string text;
    // Empty means that reading must fail with `message`.
    std::optional<CrossGateAttribution> expected;
    std::string message;
  };
  // Fields may be named or given by position. The two optional ones may be null or absent, so an
  // array of four is enough while one of three is not. An event is a bare name or an object
  // holding the name and null. One row lacks both origin_gate and trust_event, and origin_gate is
  // the one reported.
  const Case cases[] = {
      {"{" + head + R"("mesh_join","origin_agent":"did:key:origin"})", attribution(), ""},
      {"{" + head + R"("mesh_join","origin_agent":"did:key:origin","target_agent":null,"family_id":null,"x":{}})",
       attribution(), ""},
      {"{" + head + R"({"mesh_join":null},"origin_agent":"did:key:origin"})", attribution(), ""},
      {R"(["alpha","beta","mesh_join","did:key:origin"])", attribution(), ""},
      {R"(["alpha","beta","mesh_join","did:key:origin",null,null])", attribution(), ""},
      {R"(["alpha","beta","mesh_join"])", std::nullopt,
       "invalid length 3, expected struct CrossGateAttribution with 6 elements"},
      {R"(["alpha","beta","mesh_join","did:key:origin",null,null,null])", std::nullopt, "trailing characters"},
      {R"({"target_gate":"beta","origin_agent":"did:a"})", std::nullopt, "missing field `origin_gate`"},
      {"{" + head + R"("mesh_join","origin_agent":"o","family_id":null,"family_id":null})", std::nullopt,
       "duplicate field `family_id`"},
      {"{" + head + R"("MeshJoin","origin_agent":"o"})", std::nullopt,
       "unknown variant `MeshJoin`, expected one of `key_exchange`, `trust_issuer_registered`, `gate_enrollment`, "
       "`family_enrollment`, `cross_gate_attestation`, `mesh_join`, `mesh_leave`"},
      {"{" + head + R"(3,"origin_agent":"o"})", std::nullopt,
       "invalid type: integer `3`, expected enum CrossGateTrustEvent"},
      {"{" + head + R"({"mesh_join":1},"origin_agent":"o"})", std::nullopt,
       "invalid type: integer `1`, expected unit"},
      {"{" + head + R"("mesh_join","origin_agent":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {"null", std::nullopt, "invalid type: null, expected struct CrossGateAttribution"},
  };
  for (const auto& c : cases) {
    auto got = from_json_text<CrossGateAttribution>(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_EQ(error_message(got), c.message) << c.text;
    }
  }
  // Seven elements are refused by both readers in different words: the text reader reports
  // leftover characters, the value reader the array's length.
  auto seven = from_json_value<CrossGateAttribution>(
      nlohmann::json::array({"alpha", "beta", "mesh_join", "o", nullptr, nullptr, nullptr}));
  EXPECT_EQ(error_message(seven), "invalid length 7, expected fewer elements in array");
}

TEST(CrossGateAttribution, CompactShape) {
  CrossGateAttribution a = attribution(E::FamilyEnrollment);
  a.origin_gate = types::SharedText("g");
  a.target_gate = types::SharedText("");
  a.origin_agent = agents::Did("o");
  a.family_id = "f";
  using Bytes = encoding::compact::Bytes;
  // In order: length 1 and g, length 0 for the empty target, event 3, length 1 and o, 0 for the
  // unset target agent, then 1 for a present family with length 1 and f. No field names are
  // written, so the field order is the format.
  EXPECT_EQ(to_compact(a), (Bytes{1, 'g', 0, 3, 1, 'o', 0, 1, 1, 'f'}));
  testing::expect_round_trip(a);
  // With seven events the highest number is 6, so 7 is the first one refused.
  EXPECT_EQ(error_message(from_compact<CrossGateAttribution>(Bytes{1, 'g', 0, 7, 1, 'o', 0, 0})),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
  // The input ends after the target agent's 0. Unlike in JSON, a trailing optional field cannot be
  // left out: its presence byte is needed even when it is unset.
  EXPECT_EQ(error_message(from_compact<CrossGateAttribution>(Bytes{1, 'g', 0, 3, 1, 'o', 0})),
            "io error: unexpected end of file");
  // A long gate name takes a three-byte length.
  a.origin_gate = types::SharedText(std::string(300, 'x'));
  // Adds up to 311: 303 for the long name, 1 for the empty target, 1 for the event, 2 for the
  // agent, 1 for the unset target agent and 3 for the family.
  EXPECT_EQ(encoding::compact_size(a), 3 + 300 + 1 + 1 + 2 + 1 + 3u);
  testing::expect_round_trip(a);
}

}  // namespace
}  // namespace corvane::core::braid
