#pragma once

#include <cstdint>
#include <unordered_map>

#include "corvane-core/agents/agent_role.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::factory {

// Weights of agents by role.
using RoleWeights = std::unordered_map<core::agents::AgentRole, double>;

// The attribution engine's settings: how much each role weighs, how credit
// decays per derivation level, how deep derivations are followed (level 0 is
// the braid itself) and the smallest raw share attribution over derivations
// keeps. A default-made value holds the defaults.
struct AttributionConfig {
  // The role weight of any role without an entry.
  static constexpr double kUnlistedRoleWeight = 0.1;

  RoleWeights role_weights = default_role_weights();
  double decay_factor = 0.5;
  std::uint32_t max_depth = 10;
  double min_share = 0.001;

  // Creator 0.4, Contributor 0.25, Transformer 0.2, Curator 0.1,
  // Publisher 0.05.
  [[nodiscard]] static RoleWeights default_role_weights();

  // The role's weight, or 0.1 when the table has no entry for it (custom
  // roles are told apart by their name).
  [[nodiscard]] double weight_for_role(const core::agents::AgentRole& role) const;
};

// The role table as a field codec: in the compact shape an entry count, then
// each role and its weight (8 bytes); a later entry for a role replaces an
// earlier one. In JSON an array of [role, weight] pairs.
struct RoleWeightsCodec : core::encoding::WritesJson<RoleWeightsCodec, RoleWeights> {
  static void write(core::encoding::JsonTextWriter& w, const RoleWeights& m);
  static void write(core::encoding::JsonValueBuilder& b, const RoleWeights& m);
  static core::encoding::Decoded<RoleWeights> read(core::encoding::JsonSource& src);
  static std::size_t size(const RoleWeights& m);
  static void encode(core::encoding::compact::Writer& w, const RoleWeights& m);
  static core::encoding::Decoded<RoleWeights> decode(core::encoding::compact::Reader& r);
  static core::encoding::Decoded<void> decode_into(core::encoding::compact::Reader& r, RoleWeights& out);
  // A hashed node for each entry (a role read twice is counted twice) and
  // the buckets as they grow (core::encoding::measure).
  static core::encoding::Decoded<void> measure(core::encoding::compact::Reader& r, core::encoding::HeapTally& heap);
};

}  // namespace corvane::factory

// Every field is required in both shapes.
template <>
struct corvane::core::encoding::Record<corvane::factory::AttributionConfig> {
  using C = corvane::factory::AttributionConfig;
  static constexpr std::string_view name = "AttributionConfig";
  static constexpr auto fields = std::make_tuple(
      field<corvane::factory::RoleWeightsCodec>("role_weights", &C::role_weights),
      field("decay_factor", &C::decay_factor), field("max_depth", &C::max_depth), field("min_share", &C::min_share));
};
