#pragma once

#include <array>
#include <string_view>

namespace corvane::service::rpc {

// The typed RPC's operations in variant order: the request enumeration's
// alternatives and the response enumeration's, which answers the request of
// the same index.
inline constexpr std::array<std::string_view, 21> kOperationNames = {
    "create_braid",     "get_braid",          "get_braid_by_hash", "query_braids",     "delete_braid",
    "provenance_graph", "attribution_chain",  "calculate_rewards", "top_contributors", "agent_contributions",
    "braids_by_agent",  "compress_session",   "create_meta_braid", "anchor_braid",     "verify_anchor",
    "export_provo",     "export_graph_provo", "health_check",      "health_liveness",  "health_readiness",
    "status"};

// The JSON-RPC method each operation mirrors, in the same order: the gate
// and privacy terms of that method are the operation's. Only the four
// probes at the end are public methods.
inline constexpr std::array<std::string_view, 21> kMirroredMethods = {
    "braid.create",
    "braid.get",
    "braid.get_by_hash",
    "braid.query",
    "braid.delete",
    "provenance.graph",
    "attribution.chain",
    "attribution.calculate_rewards",
    "attribution.top_contributors",
    "agent_contributions",  // no JSON-RPC twin: gated under its own name
    "braid.query",
    "compression.compress_session",
    "compression.create_meta_braid",
    "anchoring.anchor",
    "anchoring.verify",
    "provenance.export_provo",
    "provenance.export_graph_provo",
    "health.check",
    "health.liveness",
    "health.readiness",
    "lifecycle.status"};

}  // namespace corvane::service::rpc
