#include "corvane-service/jsonrpc/provenance_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <string>
#include <unordered_set>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/engine_work.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/provenance_params.hpp"

namespace corvane::service::jsonrpc {

namespace asio = boost::asio;

void hide_unreadable(query::ProvenanceGraph& graph, const Caller& caller) {
  std::unordered_set<std::string> dropped_activities;
  for (auto it = graph.entities.begin(); it != graph.entities.end();) {
    if (!check_braid_privacy_access(it->second, caller)) {
      ++it;
      continue;
    }
    graph.derivation_edges.erase(it->first);
    if (auto edge = graph.generation_edges.find(it->first); edge != graph.generation_edges.end()) {
      dropped_activities.insert(edge->second);
      graph.generation_edges.erase(edge);
    }
    it = graph.entities.erase(it);
  }
  // An activity stays while a readable braid still names it.
  for (const auto& [hash, activity] : graph.generation_edges) dropped_activities.erase(activity);
  for (const auto& id : dropped_activities) graph.activities.erase(id);
}

namespace {

asio::awaitable<query::QueryResult<query::ProvenanceGraph>> readable_graph(const app::AppState& state,
                                                                          const Caller& caller,
                                                                          core::entities::EntityReference entity,
                                                                          std::optional<std::uint32_t> depth) {
  const query::QueryEngine& engine = *state.query_engine;
  auto walk = over_store(*state.store, [&] { return engine.provenance_graph(std::move(entity), depth); });
  auto graph = co_await std::move(walk);
  if (graph) hide_unreadable(*graph, caller);
  co_return graph;
}

}  // namespace

asio::awaitable<HandlerResult> handle_provenance_graph(const app::AppState& state, const Caller& caller,
                                                       nlohmann::json params) {
  auto p = parse_params<ProvenanceParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto walk = readable_graph(state, caller, std::move(p->entity), p->depth);
  auto graph = co_await std::move(walk);
  if (!graph) co_return tl::unexpected(internal(graph.error()));
  co_return to_value(*graph);
}

asio::awaitable<HandlerResult> handle_export_provo(const app::AppState& state, const Caller& caller,
                                                   nlohmann::json params) {
  auto p = parse_params<ExportProvoParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  const query::QueryEngine& engine = *state.query_engine;
  auto lookup = over_store(*state.store, [&] { return engine.get_by_hash(p->hash); });
  auto found = co_await std::move(lookup);
  if (!found) co_return tl::unexpected(internal(found.error()));
  if (!*found) co_return tl::unexpected(internal(query::QueryError::braid_not_found(p->hash)));
  if (auto refused = check_braid_privacy_access(**found, caller)) co_return tl::unexpected(std::move(*refused));
  co_return to_value(engine.make_exporter().export_braid(**found));
}

asio::awaitable<HandlerResult> handle_export_graph_provo(const app::AppState& state, const Caller& caller,
                                                         nlohmann::json params) {
  auto p = parse_params<ExportGraphProvoParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto walk = readable_graph(state, caller, std::move(p->entity), p->depth);
  auto graph = co_await std::move(walk);
  if (!graph) co_return tl::unexpected(internal(graph.error()));
  co_return to_value(state.query_engine->make_exporter().export_graph(*graph));
}

}  // namespace corvane::service::jsonrpc
