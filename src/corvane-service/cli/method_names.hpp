#pragma once

#include <array>
#include <string_view>

namespace corvane::service::cli {

// The 40 JSON-RPC methods in the order the service advertises them: the
// capabilities report and the orchestrator announcement list them so. (The
// dispatcher's table holds the same names in its own order.)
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

}  // namespace corvane::service::cli
