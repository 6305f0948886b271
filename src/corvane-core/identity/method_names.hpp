#pragma once

#include <array>
#include <string_view>

namespace corvane::core::identity {

// The names of the service's 40 JSON-RPC methods, in the order of the method
// table that binds them to handlers. This is the one list of them: the method
// table, the published method lists and the operation table all take their
// names from here, so that a method added or removed changes every list at
// once.
inline constexpr std::array<std::string_view, 40> kJsonRpcMethods = {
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
    "pipeline.attribute",
    "health.check",
    "health.liveness",
    "health.readiness",
    "identity.get",
    "capabilities.list",
    "capability.list",
    "tools.list",
    "tools.call",
    "composition.halden_health",
    "composition.vardon_health",
    "composition.wexel_health",
    "composition.quorin_health",
    "lifecycle.status",
    "trust.event",
    "auth.mode",
    "auth.check",
    "auth.peer_info",
};

// `name` when it is one of the methods. Used in constant tables so that a
// misspelt or removed method name fails to compile.
consteval std::string_view json_rpc_method(std::string_view name) {
  for (std::string_view m : kJsonRpcMethods) {
    if (m == name) return m;
  }
  throw "not a JSON-RPC method";
}

}  // namespace corvane::core::identity
