#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/agents/agent_role.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-factory/attribution_chain.hpp"
#include "corvane-factory/attribution_config.hpp"
#include "corvane-factory/factory_error.hpp"

namespace corvane::factory {

// Braids by the text of the content hash they were found under.
using BraidsByHash = std::unordered_map<std::string, core::braid::Braid>;

// The role credited to a braid's attributed agent: the role of the first
// association of its generating activity (whichever agent that names), else
// Transformer when it derives from anything, else Creator.
[[nodiscard]] core::agents::AgentRole infer_role_from_braid(const core::braid::Braid& braid);

// Turns braids already fetched into attribution chains. Pure computation: it
// reads no store and holds nothing but its configuration, so one calculator
// may serve any number of calculations at once.
//
// A calculation takes, before it adds a share to the chain or a braid to
// its walk, what that will hold; when a take is refused it stops and
// answers FactoryError::budget_spent() (its caller tells that apart by
// allowance.refused()). What the answered chain holds stays taken;
// what the walk held on the way is given back. The allowance may be shared
// by calculations running at once on several threads.
class AttributionCalculator {
 public:
  // Over the default configuration.
  AttributionCalculator() = default;
  explicit AttributionCalculator(AttributionConfig config) : config_(std::move(config)) {}

  [[nodiscard]] const AttributionConfig& config() const noexcept { return config_; }

  // The braid alone: its attributed agent and the other agents of its
  // generating activity, weighted by role, normalised.
  [[nodiscard]] tl::expected<AttributionChain, FactoryError> calculate_single(const core::braid::Braid& braid,
                                                                            core::memory::Allowance& allowance) const;

  // The braid and the ancestors reachable from it through `ancestors`, credit
  // decaying with each level and split evenly among a braid's listed
  // parents; raw shares below min_share are dropped, the rest normalised.
  [[nodiscard]] tl::expected<AttributionChain, FactoryError> calculate_with_derivations(
      const core::braid::Braid& braid, const BraidsByHash& ancestors, core::memory::Allowance& allowance) const;

  // The derivation walk from `braid` at `depth` with `inherited` weight:
  // adds to `chain` and `visited`. Depth-first, parents in list order; a
  // content hash is credited once per walk, along the path that reaches it
  // first. The walk keeps its own stack, so its depth is bounded only by
  // memory, never by the thread's stack. What it adds to `chain` and
  // `visited` is taken from `share` (and stays taken with them), and what
  // its own stack holds too (given back when it returns); false when a take
  // was refused, `chain` and `visited` then holding what was added so far.
  [[nodiscard]] bool calculate_recursive(const core::braid::Braid& braid, AttributionChain& chain,
                                         const BraidsByHash& ancestors, std::uint32_t depth,
                                         std::unordered_set<core::types::ContentHash>& visited, double inherited,
                                         core::memory::Taken& share) const;

 private:
  AttributionConfig config_;
};

// (agent, share × total value) per contributor in chain order, or
// Attribution "Attribution chain is not normalized" for an empty chain or one
// whose shares do not sum to 1 within 0.001. The answer is taken for first:
// FactoryError::budget_spent() when the allowance refuses it.
[[nodiscard]] tl::expected<std::vector<std::pair<core::agents::Did, double>>, FactoryError> calculate_rewards(
    const AttributionChain& chain, double total_value,
    core::memory::Allowance& allowance);

}  // namespace corvane::factory
