#include "corvane-factory/attribution_calculator.hpp"

#include <cmath>
#include <cstdint>

#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/memory/allocation.hpp"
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

using core::braid::Texts;

// What a share holds besides its slot: its agent's text counted as its own
// (the chain may outlive the braids it was found on).
std::size_t held_by(const ContributorShare& share) { return core::braid::footprint(share, Texts::Owned); }

// Adds the share to the chain, taking its slot and what it holds first.
bool add_charged(AttributionChain& chain, ContributorShare share, core::memory::Taken& taken) {
  if (!core::memory::room_for_one(chain.contributors, taken) || !taken.take(held_by(share))) return false;
  chain.add_contributor(std::move(share));
  return true;
}

// Credits the braid's attributed agent and every other associated agent at
// `depth` with role weight × `weight`; false when a take was refused.
bool credit_agents(const Braid& braid, const AttributionConfig& config, std::uint32_t depth, double weight,
                   AttributionChain& chain, core::memory::Taken& taken) {
  const AgentRole role = infer_role_from_braid(braid);
  const double role_weight = config.weight_for_role(role);
  if (!add_charged(chain, {braid.was_attributed_to, role_weight * weight, role, depth == 0, depth}, taken)) {
    return false;
  }
  if (!braid.was_generated_by) return true;
  for (const auto& assoc : braid.was_generated_by->was_associated_with) {
    if (assoc.agent == braid.was_attributed_to) continue;
    if (!add_charged(chain, {assoc.agent, config.weight_for_role(assoc.role) * weight, assoc.role, depth == 0, depth},
                     taken)) {
      return false;
    }
  }
  return true;
}

}  // namespace

tl::expected<AttributionChain, FactoryError> AttributionCalculator::calculate_single(
    const Braid& braid, core::memory::Allowance& allowance) const {
  core::memory::Taken taken(allowance);
  AttributionChain chain = empty_chain_for(braid);
  if (!taken.take(core::braid::footprint(chain.entity, Texts::Owned)) ||
      !credit_agents(braid, config_, 0, 1.0, chain, taken)) {
    return tl::unexpected(FactoryError::budget_spent());
  }
  if (braid.was_generated_by && braid.was_generated_by->tsmk.compute_units) {
    chain.total_compute = *braid.was_generated_by->tsmk.compute_units;
  }
  chain.normalize();
  taken.keep();
  return chain;
}

tl::expected<AttributionChain, FactoryError> AttributionCalculator::calculate_with_derivations(
    const Braid& braid, const BraidsByHash& ancestors, core::memory::Allowance& allowance) const {
  core::memory::Taken taken(allowance);
  AttributionChain chain = empty_chain_for(braid);
  std::unordered_set<core::types::ContentHash> visited;
  if (!taken.take(core::braid::footprint(chain.entity, Texts::Owned)) ||
      !calculate_recursive(braid, chain, ancestors, 0, visited, 1.0, taken)) {
    return tl::unexpected(FactoryError::budget_spent());
  }
  // The walk's visited set goes; so do the shares dropped below.
  std::size_t dropped = core::braid::footprint(visited, Texts::Owned);
  visited = {};
  std::erase_if(chain.contributors, [&](const ContributorShare& c) {
    if (c.share >= config_.min_share) return false;
    dropped += held_by(c);
    return true;
  });
  taken.give_back(dropped);
  chain.normalize();
  taken.keep();
  return chain;
}

bool AttributionCalculator::calculate_recursive(const Braid& braid, AttributionChain& chain,
                                                const BraidsByHash& ancestors, std::uint32_t depth,
                                                std::unordered_set<core::types::ContentHash>& visited,
                                                double inherited, core::memory::Taken& share) const {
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
  // The stack's storage is taken from `share` while it grows and given back
  // when the walk ends.
  std::vector<Pending> stack;
  const auto stack_given_back = [&] {
    share.give_back(core::memory::storage_bytes(stack));
    return false;
  };
  if (!core::memory::room_for_one(stack, share)) return false;
  stack.push_back({&braid, depth, inherited});

  while (!stack.empty()) {
    const Pending next = stack.back();
    stack.pop_back();
    const Braid& b = *next.braid;
    if (next.depth > config_.max_depth) continue;
    if (visited.contains(b.data_hash)) continue;
    if (!core::memory::room_for_node(visited, core::braid::footprint(b.data_hash, Texts::Owned), share)) {
      return stack_given_back();
    }
    visited.insert(b.data_hash);

    const auto d = static_cast<std::uint32_t>(next.depth);  // <= max_depth
    const double w = std::pow(config_.decay_factor, static_cast<double>(d)) * next.inherited;
    if (!credit_agents(b, config_, d, w, chain, share)) return stack_given_back();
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
      if (!core::memory::room_for_one(stack, share)) return stack_given_back();
      stack.push_back({&found->second, next.depth + 1, child_weight});
    }
  }
  stack_given_back();
  return true;
}

tl::expected<std::vector<std::pair<core::agents::Did, double>>, FactoryError> calculate_rewards(
    const AttributionChain& chain, double total_value, core::memory::Allowance& allowance) {
  if (chain.contributors.empty() || !(std::abs(chain.share_sum() - 1.0) < 0.001)) {
    return tl::unexpected(FactoryError::attribution("Attribution chain is not normalized"));
  }
  using Reward = std::pair<core::agents::Did, double>;
  core::memory::Taken taken(allowance);
  std::size_t bytes = core::memory::heap::block(chain.contributors.size() * sizeof(Reward));
  for (const auto& c : chain.contributors) bytes += core::braid::footprint(c.agent, Texts::Owned);
  if (!taken.take(bytes)) return tl::unexpected(FactoryError::budget_spent());
  taken.keep();
  std::vector<Reward> out;
  out.reserve(chain.contributors.size());
  for (const auto& c : chain.contributors) out.emplace_back(c.agent, c.share * total_value);
  return out;
}

}  // namespace corvane::factory
