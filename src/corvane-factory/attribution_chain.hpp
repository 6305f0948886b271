#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvane-core/agents/agent_role.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/entities/entity_reference.hpp"

namespace corvane::factory {

// One finding of an agent while a chain is built: its share (raw weight while
// building, a fraction of 1 after normalisation), the role it was credited
// in, whether it was found on the braid itself and at which derivation level.
struct ContributorShare {
  core::agents::Did agent;
  double share = 0.0;
  core::agents::AgentRole role;
  bool direct = false;
  std::uint32_t depth = 0;
};

// Who deserves how much of the credit for one braid: its contributors in the
// order found (an agent found twice is listed twice), the compute units of
// the generating activities weighted like the shares, and the deepest level
// any contributor was found at (counted before any filtering).
struct AttributionChain {
  core::entities::EntityReference entity;  // ByHash of the braid's data hash, no MIME type
  std::vector<ContributorShare> contributors;
  double total_compute = 0.0;
  std::uint32_t max_depth = 0;

  // Appends the share; raises max_depth to its depth when deeper.
  void add_contributor(ContributorShare share);
  // Divides every share by their sum when the sum is greater than 0 (an
  // empty, all-zero or not-a-number chain is left as it is).
  void normalize();
  // False for an empty chain, else whether the shares sum to 1 within 0.001.
  [[nodiscard]] bool is_valid() const;
  // Agent DID text -> sum of its shares.
  [[nodiscard]] std::map<std::string, double> aggregate_by_agent() const;
  [[nodiscard]] std::vector<ContributorShare> direct_contributors() const;
  [[nodiscard]] std::vector<ContributorShare> inherited_contributors() const;

  // The shares summed in chain order from negative zero.
  [[nodiscard]] double share_sum() const;
};

}  // namespace corvane::factory

template <>
struct corvane::core::encoding::Record<corvane::factory::ContributorShare> {
  using S = corvane::factory::ContributorShare;
  static constexpr std::string_view name = "ContributorShare";
  static constexpr auto fields =
      std::make_tuple(field("agent", &S::agent), field("share", &S::share), field("role", &S::role),
                      field("direct", &S::direct), field("depth", &S::depth));
};

template <>
struct corvane::core::encoding::Record<corvane::factory::AttributionChain> {
  using C = corvane::factory::AttributionChain;
  static constexpr std::string_view name = "AttributionChain";
  static constexpr auto fields =
      std::make_tuple(field("entity", &C::entity), field("contributors", &C::contributors),
                      field("total_compute", &C::total_compute), field("max_depth", &C::max_depth));
};
