/*
 * Answers provenance questions in steps: braids are read or walked through the store, then handed
 * to an exporter or an attribution calculator, whose result is the answer. Two kinds of allowance
 * run through the calls: the answer is charged to the caller's own, while a graph or braid needed
 * only along the way is charged to a local share that ends with the call. A failed step returns
 * its error at once and the later steps do not run.
 */
#include "corvane-query/query_engine.hpp"

#include "corvane-core/memory/sub_allowance.hpp"
#include "corvane-factory/attribution_calculator.hpp"
#include "corvane-query/graph_builder.hpp"

namespace corvane::query {

ProvoExport QueryEngine::make_exporter() const {
  ProvoExport exporter;
  exporter.vocab_uri = vocab_uri_;
  return exporter;
}

// A miss is a success holding an empty optional, so a caller that needs the braid must test both
// levels.
QueryResult<std::optional<core::braid::Braid>> QueryEngine::get_by_hash(const core::types::ContentHash& hash,
                                                                       core::memory::Allowance& allowance) const {
  auto found = store_->get_by_hash(hash, allowance);
  if (!found) return tl::unexpected(QueryError::of_store_read(std::move(found.error())));
  return std::move(*found);
}

QueryResult<ProvenanceGraph> QueryEngine::provenance_graph(core::entities::EntityReference start,
                                                           std::optional<std::uint32_t> depth,
                                                           core::memory::Allowance& allowance) const {
  // value_or tests presence, not value: an absent depth becomes the engine's default, while an
  // explicit 0 reaches the builder as 0.
  const ProvenanceGraphBuilder builder{depth.value_or(default_max_depth_), true};
  return builder.build(*store_, std::move(start), allowance);
}

namespace {

// The chain over the walk's braids; the walk itself goes once it is made.
QueryResult<factory::AttributionChain> chain_over(const QueryResult<ProvenanceGraph>& graph,
                                                  const core::types::ContentHash& hash,
                                                  factory::AttributionConfig config,
                                                  core::memory::Allowance& allowance) {
  if (!graph) return tl::unexpected(graph.error());
  // The pointer leads into the graph, so the graph must stay alive until the chain is made.
  const core::braid::Braid* root = graph->root_braid();
  if (root == nullptr) return tl::unexpected(QueryError::braid_not_found(hash));
  auto chain = factory::AttributionCalculator(std::move(config)).calculate_with_derivations(*root, graph->entities,
                                                                                           allowance);
  if (!chain) return tl::unexpected(QueryError::budget_spent());  // its only failure
  return std::move(*chain);
}

}  // namespace

QueryResult<JsonLdDocument> QueryEngine::export_graph_provo(core::entities::EntityReference start,
                                                            std::optional<std::uint32_t> depth,
                                                            core::memory::Allowance& allowance) const {
  // Declared before the graph so that it is destroyed after it: the share is returned only once
  // the graph's memory is gone.
  core::memory::Taken walk_share(allowance);  // given back with the graph
  const ProvenanceGraphBuilder builder{depth.value_or(default_max_depth_), true};
  auto graph = builder.build(*store_, std::move(start), walk_share);
  if (!graph) return tl::unexpected(std::move(graph.error()));
  // The document draws on the caller's allowance while the graph still holds its share, so the
  // allowance must cover both at once.
  return make_exporter().export_graph(*graph, allowance);
}

QueryResult<JsonLdDocument> QueryEngine::export_braid_provo(const core::types::ContentHash& hash,
                                                            core::memory::Allowance& allowance) const {
  core::memory::SubAllowance reading(allowance);  // given back with the braid read
  auto found = get_by_hash(hash, reading);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (!found->has_value()) return tl::unexpected(QueryError::braid_not_found(hash));
  return make_exporter().export_braid(**found, allowance);
}

QueryResult<factory::AttributionChain> QueryEngine::attribution_chain_with_config(
    const core::types::ContentHash& hash, factory::AttributionConfig config,
    core::memory::Allowance& allowance) const {
  core::memory::Taken walk_share(allowance);  // given back with the graph
  // max_depth is read here, before config is moved into chain_over, so the walk and the
  // calculation follow one configuration.
  const ProvenanceGraphBuilder builder{config.max_depth, true};
  const auto graph = builder.build(*store_, core::entities::EntityReference::by_hash(hash), walk_share);
  return chain_over(graph, hash, std::move(config), allowance);
}

QueryResult<factory::AttributionChain> QueryEngine::attribution_chain_from(const core::braid::Braid& root,
                                                                          factory::AttributionConfig config,
                                                                          core::memory::Allowance& allowance) const {
  core::memory::Taken walk_share(allowance);  // given back with the graph
  const ProvenanceGraphBuilder builder{config.max_depth, true};
  const auto graph = builder.build_from(*store_, root, walk_share);
  // The hash serves only to name the braid in a not-found error; the root itself comes from the
  // graph.
  return chain_over(graph, root.data_hash, std::move(config), allowance);
}

QueryResult<factory::AttributionChain> QueryEngine::attribution_chain(const core::types::ContentHash& hash,
                                                                     core::memory::Allowance& allowance) const {
  // The walk depth is the default configuration's max_depth, not the engine's default_max_depth_.
  return attribution_chain_with_config(hash, factory::AttributionConfig{}, allowance);
}

}  // namespace corvane::query
