#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "corvane-core/identity/method_names.hpp"

namespace corvane::service::cli {

// The 40 JSON-RPC methods in the order the service advertises them: the
// capabilities report and the orchestrator announcement list them so. (The
// dispatcher's table holds the same names in its own order; the check below
// keeps the two lists to the same set of names.)
inline constexpr std::array<std::string_view, 40> kMethodNames = {
    "braid.create",
    "braid.get",
    "braid.get_by_hash",
    "braid.query",
    "braid.delete",
    "braid.commit",
    "braid.anchor",
    "anchoring.anchor",
    "anchoring.verify",
    "provenance.graph",
    "provenance.export_provo",
    "provenance.export_graph_provo",
    "attribution.chain",
    "attribution.calculate_rewards",
    "attribution.top_contributors",
    "attribution.witness",
    "compression.compress_session",
    "compression.create_meta_braid",
    "contribution.record",
    "contribution.record_session",
    "contribution.record_dehydration",
    "contribution.record_provenance",
    "health.check",
    "health.liveness",
    "health.readiness",
    "identity.get",
    "pipeline.attribute",
    "composition.halden_health",
    "composition.vardon_health",
    "composition.wexel_health",
    "composition.quorin_health",
    "lifecycle.status",
    "capabilities.list",
    "capability.list",
    "tools.list",
    "tools.call",
    "trust.event",
    "auth.mode",
    "auth.check",
    "auth.peer_info",
};

namespace detail {

// True when `a` and `b` hold the same names, each exactly once.
template <std::size_t N>
consteval bool same_names(const std::array<std::string_view, N>& a, const std::array<std::string_view, N>& b) {
  auto x = a;
  auto y = b;
  std::ranges::sort(x);
  std::ranges::sort(y);
  return x == y && std::ranges::adjacent_find(x) == x.end();
}

}  // namespace detail

static_assert(detail::same_names(kMethodNames, core::identity::kJsonRpcMethods),
              "the advertised method list must name exactly the methods of the dispatcher's table");

}  // namespace corvane::service::cli
