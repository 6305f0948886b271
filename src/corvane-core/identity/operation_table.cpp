/*
 * Holds the constant tables that describe the JSON-RPC methods to planners: dependencies with cost
 * and latency, a cost class for each listed method domain, and phrases that lead to methods.
 * Method names are checked against the shared method list during compilation. The public functions
 * build a new vector on every call, but the text and dependency spans inside it still refer to
 * static storage, so callers may keep them after the vector is gone.
 */
#include "corvane-core/identity/operation_table.hpp"

#include <array>

#include "corvane-core/identity/method_names.hpp"

namespace corvane::core::identity {

namespace {

// One method's entry in static form. The dependency is stored as a plain string_view so that
// operation_dependencies can expose it as a span of zero or one element without allocating.
struct Row {
  std::string_view method;
  std::string_view dependency;  // empty when the method depends on nothing
  // Set by hand for each row and not derived from the latency: attribution.witness and trust.event
  // both have 5 ms, yet one is low and the other medium.
  std::string_view cost;
  std::uint32_t latency_ms;
};

// Every method name passes through json_rpc_method, so a name that is not a
// method does not compile.
constexpr std::string_view kNone{};

// The compile-time check catches a misspelt name but not a repeated or forgotten one. With a fixed
// size of 40, an extra row fails to compile, while a missing row would leave an empty entry at the
// end, so the size and the rows must change together. The order differs from kJsonRpcMethods
// (pipeline.attribute stands after identity.get here), so match the two by name and not by index.
// A dependency is the direct one only: attribution.calculate_rewards names attribution.chain,
// which in turn names braid.create.
constexpr std::array<Row, 40> kOperations = {{
    {json_rpc_method("braid.create"), kNone, kCostLow, 2},
    {json_rpc_method("braid.get"), kNone, kCostLow, 1},
    {json_rpc_method("braid.get_by_hash"), kNone, kCostLow, 1},
    {json_rpc_method("braid.query"), kNone, kCostMedium, 10},
    {json_rpc_method("braid.delete"), kNone, kCostLow, 2},
    {json_rpc_method("braid.commit"), json_rpc_method("braid.create"), kCostMedium, 15},
    {json_rpc_method("braid.anchor"), json_rpc_method("braid.create"), kCostMedium, 20},
    {json_rpc_method("anchoring.anchor"), json_rpc_method("braid.create"), kCostHigh, 50},
    {json_rpc_method("anchoring.verify"), kNone, kCostMedium, 10},
    {json_rpc_method("provenance.graph"), json_rpc_method("braid.create"), kCostMedium, 20},
    {json_rpc_method("provenance.export_provo"), json_rpc_method("braid.create"), kCostMedium, 15},
    {json_rpc_method("provenance.export_graph_provo"), json_rpc_method("braid.create"), kCostHigh, 30},
    {json_rpc_method("attribution.chain"), json_rpc_method("braid.create"), kCostHigh, 50},
    {json_rpc_method("attribution.calculate_rewards"), json_rpc_method("attribution.chain"), kCostHigh, 60},
    {json_rpc_method("attribution.top_contributors"), json_rpc_method("braid.create"), kCostMedium, 20},
    {json_rpc_method("attribution.witness"), json_rpc_method("braid.create"), kCostLow, 5},
    {json_rpc_method("compression.compress_session"), json_rpc_method("braid.create"), kCostHigh, 40},
    {json_rpc_method("compression.create_meta_braid"), json_rpc_method("compression.compress_session"), kCostMedium, 20},
    {json_rpc_method("contribution.record"), json_rpc_method("braid.create"), kCostLow, 3},
    {json_rpc_method("contribution.record_session"), json_rpc_method("braid.create"), kCostMedium, 10},
    {json_rpc_method("contribution.record_dehydration"), kNone, kCostMedium, 8},
    {json_rpc_method("contribution.record_provenance"), kNone, kCostMedium, 10},
    {json_rpc_method("health.check"), kNone, kCostLow, 1},
    {json_rpc_method("health.liveness"), kNone, kCostLow, 0},
    {json_rpc_method("health.readiness"), kNone, kCostLow, 1},
    {json_rpc_method("identity.get"), kNone, kCostLow, 0},
    {json_rpc_method("pipeline.attribute"), json_rpc_method("braid.create"), kCostMedium, 25},
    {json_rpc_method("capabilities.list"), kNone, kCostLow, 0},
    {json_rpc_method("capability.list"), kNone, kCostLow, 0},
    {json_rpc_method("composition.halden_health"), kNone, kCostLow, 5},
    {json_rpc_method("composition.vardon_health"), kNone, kCostLow, 5},
    {json_rpc_method("composition.wexel_health"), kNone, kCostLow, 5},
    {json_rpc_method("composition.quorin_health"), kNone, kCostLow, 10},
    {json_rpc_method("tools.list"), kNone, kCostLow, 0},
    {json_rpc_method("tools.call"), kNone, kCostLow, 5},
    {json_rpc_method("lifecycle.status"), kNone, kCostLow, 0},
    {json_rpc_method("trust.event"), json_rpc_method("braid.create"), kCostMedium, 5},
    {json_rpc_method("auth.mode"), kNone, kCostLow, 0},
    {json_rpc_method("auth.check"), kNone, kCostLow, 0},
    {json_rpc_method("auth.peer_info"), kNone, kCostLow, 0},
}};

using Pair = std::pair<std::string_view, std::string_view>;

// A coarse class for a whole domain, kept apart from the per-method costs: "braid" is low although
// braid.query is medium. The domain names are plain literals that no compile-time check covers, so
// a renamed domain has to be changed here by hand.
constexpr std::array<Pair, 14> kCostEstimates = {{
    {"braid", kCostLow},
    {"anchoring", kCostMedium},
    {"provenance", kCostMedium},
    {"attribution", kCostHigh},
    {"compression", kCostHigh},
    {"contribution", kCostLow},
    {"health", kCostLow},
    {"identity", kCostLow},
    {"composition", kCostLow},
    {"pipeline", kCostMedium},
    {"trust", kCostMedium},
    {"capabilities", kCostLow},
    {"capability", kCostLow},
    {"tools", kCostLow},
}};

// The phrases cover only part of the methods; braid.delete, for one, has none. Only the method
// side is checked during compilation. Case is kept as written, as in "export as PROV-O", which
// matters to a caller that compares exactly.
constexpr std::array<Pair, 24> kSemanticMappings = {{
    {"create provenance record", json_rpc_method("braid.create")},
    {"get provenance", json_rpc_method("braid.get")},
    {"find provenance by hash", json_rpc_method("braid.get_by_hash")},
    {"search provenance", json_rpc_method("braid.query")},
    {"commit provenance", json_rpc_method("braid.commit")},
    {"anchor to branch", json_rpc_method("braid.anchor")},
    {"anchor data", json_rpc_method("anchoring.anchor")},
    {"verify anchor", json_rpc_method("anchoring.verify")},
    {"show provenance graph", json_rpc_method("provenance.graph")},
    {"export as PROV-O", json_rpc_method("provenance.export_provo")},
    {"attribution chain", json_rpc_method("attribution.chain")},
    {"calculate rewards", json_rpc_method("attribution.calculate_rewards")},
    {"top contributors", json_rpc_method("attribution.top_contributors")},
    {"compress session", json_rpc_method("compression.compress_session")},
    {"record contribution", json_rpc_method("contribution.record")},
    {"record dehydration", json_rpc_method("contribution.record_dehydration")},
    {"health check", json_rpc_method("health.check")},
    {"is alive", json_rpc_method("health.liveness")},
    {"is ready", json_rpc_method("health.readiness")},
    {"who are you", json_rpc_method("identity.get")},
    {"attribute pipeline", json_rpc_method("pipeline.attribute")},
    {"list capabilities", json_rpc_method("capabilities.list")},
    {"what tools do you have", json_rpc_method("tools.list")},
    {"run a tool", json_rpc_method("tools.call")},
}};

}  // namespace

std::vector<OperationDependency> operation_dependencies() {
  std::vector<OperationDependency> out;
  out.reserve(kOperations.size());
  // The loop must bind by reference: the span built below points into the row, and a copied row
  // would leave it dangling after each pass.
  for (const Row& row : kOperations) {
    // An empty dependency becomes a span of length 0, so callers see no dependency instead of one
    // with an empty name.
    const std::size_t count = row.dependency.empty() ? 0 : 1;
    out.push_back({row.method, std::span<const std::string_view>(&row.dependency, count), row.cost, row.latency_ms});
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> cost_estimates() {
  // Copies the pairs, though their string_views still point at literals that live as long as the
  // program.
  return {kCostEstimates.begin(), kCostEstimates.end()};
}

std::vector<std::pair<std::string_view, std::string_view>> semantic_mappings() {
  return {kSemanticMappings.begin(), kSemanticMappings.end()};
}

}  // namespace corvane::core::identity
