/*
 * Turns a trust event between two gates into an activity, a seed text and debug output. The
 * enumerator's value indexes three tables: the variant names, the activity kinds and the JSON
 * names held in UnitEnum. A new event therefore needs an entry at the same position in each of
 * them. to_activity takes its description from json_name and gate_context, while the seed joins
 * the gates itself, with colons.
 */
#include "corvane-core/braid/cross_gate_attribution.hpp"

#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::braid {
namespace {

constexpr std::array<std::string_view, 7> kVariantNames = {
    "KeyExchange", "TrustIssuerRegistered", "GateEnrollment", "FamilyEnrollment",
    "CrossGateAttestation", "MeshJoin", "MeshLeave"};

}  // namespace

std::string_view json_name(CrossGateTrustEvent e) noexcept {
  return encoding::UnitEnum<CrossGateTrustEvent>::names[static_cast<std::size_t>(e)];
}

activities::ActivityType activity_type(CrossGateTrustEvent e) noexcept {
  using K = activities::ActivityType::Kind;
  // Positions 2 and 3 share a kind, so the type alone can't tell a family enrollment from a gate
  // enrollment; the description in to_activity still does, through json_name.
  static constexpr std::array<K, 7> kTypes = {K::KeyExchange,    K::TrustEstablishment,   K::GateEnrollment,
                                              K::GateEnrollment, K::CrossGateAttestation, K::MeshJoin,
                                              K::MeshLeave};
  return kTypes[static_cast<std::size_t>(e)];
}

std::ostream& operator<<(std::ostream& os, CrossGateTrustEvent e) {
  return os << kVariantNames[static_cast<std::size_t>(e)];
}

activities::Activity CrossGateAttribution::to_activity(types::Timestamp started_at) const {
  agents::AgentAssociation creator(origin_agent, agents::AgentRole::creator());
  creator.on_behalf_of = target_agent;

  activities::ActivityMetadata metadata;
  // A KeyExchange from gate "a" to gate "b" gives "Cross-gate key_exchange (a->b)".
  std::string description = "Cross-gate ";
  description.append(json_name(trust_event)).append(" (").append(gate_context()).append(")");
  metadata.description = std::move(description);

  activities::Activity activity = activities::Activity::builder(activity_type(trust_event))
                                      .associated_with(std::move(creator))
                                      .metadata(std::move(metadata))
                                      .build();
  // The event's own time, not the builder's reading of the clock.
  activity.started_at_time = started_at;
  return activity;
}

std::string CrossGateAttribution::gate_context() const {
  std::string out;
  // The 2 is the length of "->".
  out.reserve(origin_gate.view().size() + 2 + target_gate.view().size());
  out.append(origin_gate.view()).append("->").append(target_gate.view());
  return out;
}

std::string CrossGateAttribution::content_hash_seed() const {
  std::string out = "trust:";
  out.append(origin_gate.view())
      .append(":")
      .append(target_gate.view())
      .append(":")
      .append(json_name(trust_event))
      .append(":")
      .append(origin_agent.view());
  return out;
}

// Must add up the same pieces that content_hash_seed appends. For gates "a" and "b", MeshJoin and
// a 20-byte agent: 6 + 1 + 1 + 1 + 1 + 9 + 1 + 20 = 40.
std::size_t CrossGateAttribution::content_hash_seed_size() const noexcept {
  return std::string_view("trust:").size() + origin_gate.view().size() + 1 + target_gate.view().size() + 1 +
         json_name(trust_event).size() + 1 + origin_agent.view().size();
}

std::ostream& operator<<(std::ostream& os, const CrossGateAttribution& a) {
  os << "CrossGateAttribution { origin_gate: " << text::debug_quote(a.origin_gate.view())
     << ", target_gate: " << text::debug_quote(a.target_gate.view()) << ", trust_event: " << a.trust_event
     << ", origin_agent: " << text::debug_quote(a.origin_agent.view()) << ", target_agent: ";
  // The Some(...) wrapper and quotes keep an absent value apart from text that reads None: a
  // family_id of "None" prints as Some("None").
  if (a.target_agent) {
    os << "Some(" << text::debug_quote(a.target_agent->view()) << ")";
  } else {
    os << "None";
  }
  os << ", family_id: ";
  if (a.family_id) {
    os << "Some(" << text::debug_quote(*a.family_id) << ")";
  } else {
    os << "None";
  }
  return os << " }";
}

}  // namespace corvane::core::braid
