#include "corvane-factory/attribution_calculator.hpp"

#include <cmath>
#include <cstdint>

#include "corvane-factory/reference_hash.hpp"

namespace corvane::factory {

using core::agents::AgentRole;
using core::braid::Braid;

AgentRole infer_role_from_braid(const Braid& braid) {
  if (braid.was_generated_by && !braid.was_generated_by->was_associated_with.empty()) {
    return braid.was_generated_by->was_associated_with.front().role;
  }
  return braid.was_derived_from.empty() ? AgentRole::creator() : AgentRole::transformer();
}

namespace {

AttributionChain empty_chain_for(const Braid& braid) {
  AttributionChain chain;
  chain.entity = core::entities::EntityReference::by_hash(braid.data_hash);
  return chain;
}

// Credits the braid's attributed agent and every other associated agent at
// `depth` with role weight × `weight`.
void credit_agents(const Braid& braid, const AttributionConfig& config, std::uint32_t depth, double weight,
                   AttributionChain& chain) {
  const AgentRole role = infer_role_from_braid(braid);
  const double role_weight = config.weight_for_role(role);
  chain.add_contributor({braid.was_attributed_to, role_weight * weight, role, depth == 0, depth});
  if (!braid.was_generated_by) return;
  for (const auto& assoc : braid.was_generated_by->was_associated_with) {
    if (assoc.agent == braid.was_attributed_to) continue;
    chain.add_contributor({assoc.agent, config.weight_for_role(assoc.role) * weight, assoc.role, depth == 0, depth});
  }
}

}  // namespace

AttributionChain AttributionCalculator::calculate_single(const Braid& braid) const {
  AttributionChain chain = empty_chain_for(braid);
  credit_agents(braid, config_, 0, 1.0, chain);
  if (braid.was_generated_by && braid.was_generated_by->tsmk.compute_units) {
    chain.total_compute = *braid.was_generated_by->tsmk.compute_units;
  }
  chain.normalize();
  return chain;
}

AttributionChain AttributionCalculator::calculate_with_derivations(const Braid& braid,
                                                                   const BraidsByHash& ancestors) const {
  AttributionChain chain = empty_chain_for(braid);
  std::unordered_set<core::types::ContentHash> visited;
  calculate_recursive(braid, chain, ancestors, 0, visited, 1.0);

  std::erase_if(chain.contributors, [&](const ContributorShare& c) { return !(c.share >= config_.min_share); });
  chain.normalize();
  return chain;
}

void AttributionCalculator::calculate_recursive(const Braid& braid, AttributionChain& chain,
                                                const BraidsByHash& ancestors, std::uint32_t depth,
                                                std::unordered_set<core::types::ContentHash>& visited,
                                                double inherited) const {
  // Braids still to visit, the next on top. Parents are pushed in reverse
  // list order, so they are popped in list order and each one's whole
  // ancestry is walked before its next sibling: the order of a recursive
  // pre-order walk, with the visited test made when a braid is reached.
  // Levels are counted in 64 bits so that the level after max_depth cannot
  // wrap around.
  struct Pending {
    const Braid* braid;
    std::uint64_t depth;
    double inherited;
  };
  std::vector<Pending> stack{{&braid, depth, inherited}};

  while (!stack.empty()) {
    const Pending next = stack.back();
    stack.pop_back();
    const Braid& b = *next.braid;
    if (next.depth > config_.max_depth) continue;
    if (!visited.insert(b.data_hash).second) continue;

    const auto d = static_cast<std::uint32_t>(next.depth);  // <= max_depth
    const double w = std::pow(config_.decay_factor, static_cast<double>(d)) * next.inherited;
    credit_agents(b, config_, d, w, chain);
    if (b.was_generated_by && b.was_generated_by->tsmk.compute_units) {
      chain.total_compute = std::fma(*b.was_generated_by->tsmk.compute_units, w, chain.total_compute);
    }

    const auto& parents = b.was_derived_from;
    if (parents.empty()) continue;
    // Every listed reference divides the weight, also those skipped below.
    const double child_weight = w / static_cast<double>(parents.size());
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      const core::types::ContentHash* hash = reference_content_hash(*it);
      if (hash == nullptr) continue;
      const auto found = ancestors.find(hash->str());
      if (found == ancestors.end()) continue;
      stack.push_back({&found->second, next.depth + 1, child_weight});
    }
  }
}

tl::expected<std::vector<std::pair<core::agents::Did, double>>, FactoryError> calculate_rewards(
    const AttributionChain& chain, double total_value) {
  if (chain.contributors.empty() || !(std::abs(chain.share_sum() - 1.0) < 0.001)) {
    return tl::unexpected(FactoryError::attribution("Attribution chain is not normalized"));
  }
  std::vector<std::pair<core::agents::Did, double>> out;
  out.reserve(chain.contributors.size());
  for (const auto& c : chain.contributors) out.emplace_back(c.agent, c.share * total_value);
  return out;
}

}  // namespace corvane::factory
