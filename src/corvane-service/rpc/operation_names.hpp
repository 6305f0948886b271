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

}  // namespace corvane::service::rpc
