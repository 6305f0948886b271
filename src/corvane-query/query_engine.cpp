#include "corvane-query/query_engine.hpp"

#include "corvane-factory/attribution_calculator.hpp"
#include "corvane-query/graph_builder.hpp"

namespace corvane::query {

ProvoExport QueryEngine::make_exporter() const {
  ProvoExport exporter;
  exporter.vocab_uri = vocab_uri_;
  return exporter;
}

QueryResult<std::optional<core::braid::Braid>> QueryEngine::get_by_hash(const core::types::ContentHash& hash) const {
  auto found = store_->get_by_hash(hash);
  if (!found) return tl::unexpected(QueryError(std::move(found.error())));
  return std::move(*found);
}

QueryResult<ProvenanceGraph> QueryEngine::provenance_graph(core::entities::EntityReference start,
                                                           std::optional<std::uint32_t> depth) const {
  const ProvenanceGraphBuilder builder{depth.value_or(default_max_depth_), true};
  return builder.build(*store_, std::move(start));
}

QueryResult<JsonLdDocument> QueryEngine::export_graph_provo(core::entities::EntityReference start,
                                                            std::optional<std::uint32_t> depth) const {
  auto graph = provenance_graph(std::move(start), depth);
  if (!graph) return tl::unexpected(std::move(graph.error()));
  return make_exporter().export_graph(*graph);
}

QueryResult<JsonLdDocument> QueryEngine::export_braid_provo(const core::types::ContentHash& hash) const {
  auto found = get_by_hash(hash);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!found->has_value()) return tl::unexpected(QueryError::braid_not_found(hash));
  return make_exporter().export_braid(**found);
}

QueryResult<factory::AttributionChain> QueryEngine::attribution_chain_with_config(
    const core::types::ContentHash& hash, factory::AttributionConfig config) const {
  const std::uint32_t depth = config.max_depth;
  auto graph = provenance_graph(core::entities::EntityReference::by_hash(hash), depth);
  if (!graph) return tl::unexpected(std::move(graph.error()));
  const core::braid::Braid* root = graph->root_braid();
  if (root == nullptr) return tl::unexpected(QueryError::braid_not_found(hash));
  return factory::AttributionCalculator(std::move(config)).calculate_with_derivations(*root, graph->entities);
}

QueryResult<factory::AttributionChain> QueryEngine::attribution_chain_from(const core::braid::Braid& root,
                                                                          factory::AttributionConfig config) const {
  const ProvenanceGraphBuilder builder{config.max_depth, true};
  auto graph = builder.build_from(*store_, root);
  if (!graph) return tl::unexpected(std::move(graph.error()));
  const core::braid::Braid* walked = graph->root_braid();
  if (walked == nullptr) return tl::unexpected(QueryError::braid_not_found(root.data_hash));
  return factory::AttributionCalculator(std::move(config)).calculate_with_derivations(*walked, graph->entities);
}

QueryResult<factory::AttributionChain> QueryEngine::attribution_chain(const core::types::ContentHash& hash) const {
  return attribution_chain_with_config(hash, factory::AttributionConfig{});
}

}  // namespace corvane::query
