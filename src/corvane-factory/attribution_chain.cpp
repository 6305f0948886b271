/*
 * Collects contributor shares and turns their raw weights into fractions of 1. Shares are added
 * first and normalised once the list is final, since a share added or dropped later would break
 * the sum.
 */
#include "corvane-factory/attribution_chain.hpp"

#include <cmath>

namespace corvane::factory {

void AttributionChain::add_contributor(ContributorShare share) {
  // Only ever raised here, so it still tells the deepest level after shares are removed.
  if (share.depth > max_depth) max_depth = share.depth;
  contributors.push_back(std::move(share));
}

double AttributionChain::share_sum() const {
  // Negative zero leaves every addend's sign intact, even that of -0.0.
  double sum = -0.0;
  for (const auto& c : contributors) sum += c.share;
  return sum;
}

void AttributionChain::normalize() {
  const double sum = share_sum();
  if (!(sum > 0.0)) return;
  // Raw shares 0.4 and 0.1 sum to 0.5 and become 0.8 and 0.2.
  for (auto& c : contributors) c.share /= sum;
}

bool AttributionChain::is_valid() const {
  if (contributors.empty()) return false;
  return std::abs(share_sum() - 1.0) < 0.001;
}

std::map<std::string, double> AttributionChain::aggregate_by_agent() const {
  std::map<std::string, double> out;
  for (const auto& c : contributors) out[c.agent.str()] += c.share;
  return out;
}

std::vector<ContributorShare> AttributionChain::direct_contributors() const {
  std::vector<ContributorShare> out;
  for (const auto& c : contributors) {
    if (c.direct) out.push_back(c);
  }
  return out;
}

std::vector<ContributorShare> AttributionChain::inherited_contributors() const {
  std::vector<ContributorShare> out;
  for (const auto& c : contributors) {
    if (!c.direct) out.push_back(c);
  }
  return out;
}

}  // namespace corvane::factory
