#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/shared_text.hpp"
#include "corvane-core/types/shared_text_fields.hpp"
#include "corvane-core/types/timestamp.hpp"

namespace corvane::core::braid {

// The kind of a trust event between two gates. The enumerator value is the
// variant index of the compact shape; JSON uses the snake-case name.
enum class CrossGateTrustEvent : std::uint8_t {
  KeyExchange,
  TrustIssuerRegistered,
  GateEnrollment,
  FamilyEnrollment,
  CrossGateAttestation,
  MeshJoin,
  MeshLeave,
};

// "key_exchange", "trust_issuer_registered", … (the JSON name).
[[nodiscard]] std::string_view json_name(CrossGateTrustEvent e) noexcept;
// The activity type an event stands for. There is no family-enrollment type:
// FamilyEnrollment maps to GateEnrollment, TrustIssuerRegistered to
// TrustEstablishment.
[[nodiscard]] activities::ActivityType activity_type(CrossGateTrustEvent e) noexcept;
// Debug output: the variant name (KeyExchange, MeshJoin, …).
std::ostream& operator<<(std::ostream& os, CrossGateTrustEvent e);

// One trust event between two gates: where it originated, which gate it
// concerns, its kind, the agent that acted, optionally the agent on whose
// behalf, and optionally the family of the gates. Nothing is validated:
// gates, family and agents are stored as given.
//
// JSON: an object with all six keys (absent optionals as null), or an array
// of which the last two elements may be left out.
struct CrossGateAttribution {
  types::SharedText origin_gate;
  types::SharedText target_gate;
  CrossGateTrustEvent trust_event = CrossGateTrustEvent::KeyExchange;
  agents::Did origin_agent;
  std::optional<agents::Did> target_agent;
  std::optional<std::string> family_id;

  // The activity the event stands for: its activity type, `origin_agent` as
  // creator (on behalf of `target_agent`), the description
  // "Cross-gate {event} ({gate_context})", a fresh identifier, and the start
  // time `started_at` rather than the clock.
  [[nodiscard]] activities::Activity to_activity(types::Timestamp started_at) const;
  // "{origin_gate}->{target_gate}", unescaped.
  [[nodiscard]] std::string gate_context() const;
  // "trust:{origin_gate}:{target_gate}:{event json name}:{origin_agent}",
  // unescaped; the target agent and family take no part.
  [[nodiscard]] std::string content_hash_seed() const;
  // Its length, found without making it.
  [[nodiscard]] std::size_t content_hash_seed_size() const noexcept;

  friend bool operator==(const CrossGateAttribution&, const CrossGateAttribution&) = default;
};

std::ostream& operator<<(std::ostream& os, const CrossGateAttribution& a);

}  // namespace corvane::core::braid

template <>
struct corvane::core::encoding::UnitEnum<corvane::core::braid::CrossGateTrustEvent> {
  static constexpr std::string_view name = "CrossGateTrustEvent";
  static constexpr std::array<std::string_view, 7> names = {
      "key_exchange",           "trust_issuer_registered", "gate_enrollment", "family_enrollment",
      "cross_gate_attestation", "mesh_join",               "mesh_leave"};
};

template <>
struct corvane::core::encoding::Record<corvane::core::braid::CrossGateAttribution> {
  using T = corvane::core::braid::CrossGateAttribution;
  using Text = corvane::core::types::SharedTextField;
  static constexpr std::string_view name = "CrossGateAttribution";
  static constexpr auto fields =
      std::make_tuple(field<Text>("origin_gate", &T::origin_gate), field<Text>("target_gate", &T::target_gate),
                      field("trust_event", &T::trust_event), field("origin_agent", &T::origin_agent),
                      field("target_agent", &T::target_agent).with_default(),
                      field("family_id", &T::family_id).with_default());
};
