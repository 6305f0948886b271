/*
 * Answers the three provenance requests: an entity's graph, one braid exported as a document, and
 * a whole graph exported as a document. Each handler is a coroutine that parses its params, awaits
 * store work run through backend::over_store, applies the caller's read rights, and converts what
 * remains into a JSON value. The two graph handlers share one walk that already filters its
 * result, while the single-braid handler does its own lookup and privacy check. One answer memory
 * is passed through the walk or lookup, any export and the final conversion. State, caller and
 * memory are references, so they must outlive the awaited coroutine.
 */
#include "corvane-service/jsonrpc/provenance_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-service/access/privacy.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/engine_work.hpp"
#include "corvane-service/jsonrpc/braid_methods.hpp"
#include "corvane-service/jsonrpc/params.hpp"
#include "corvane-service/jsonrpc/provenance_params.hpp"

namespace corvane::service::jsonrpc {

namespace asio = boost::asio;

namespace {

// The graph walked from `entity`, what it holds taken from `memory` as it
// grows, with what the caller may not read left out.
asio::awaitable<query::QueryResult<query::ProvenanceGraph>> readable_graph(const app::AppState& state,
                                                                          const Caller& caller,
                                                                          core::entities::EntityReference entity,
                                                                          std::optional<std::uint32_t> depth,
                                                                          core::memory::Allowance& memory) {
  // The work owns its copies of the engine pointer and the depth, and the entity is moved into it.
  // The lambda is mutable because the entity is moved out again when it runs, so it can serve one
  // run only.
  auto walk = backend::over_store(*state.store, [engine = state.query_engine, entity = std::move(entity), depth,
                                                 memory = core::memory::AllowanceHandle(memory)]() mutable {
    return engine->provenance_graph(std::move(entity), depth, *memory);
  });
  auto graph = co_await std::move(walk);
  // Filtering here, before the graph is returned, means both the plain answer and the export start
  // from the reduced graph. A failed walk holds no graph, so its error passes through untouched.
  if (graph) access::hide_unreadable(*graph, caller);
  co_return graph;
}

}  // namespace

asio::awaitable<HandlerResult> handle_provenance_graph(const app::AppState& state, const Caller& caller,
                                                       nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<ProvenanceParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  auto walk = readable_graph(state, caller, std::move(p->entity), p->depth, memory);
  auto graph = co_await std::move(walk);
  if (!graph) co_return tl::unexpected(internal(graph.error()));
  co_return to_value(*graph, memory);
}

asio::awaitable<HandlerResult> handle_export_provo(const app::AppState& state, const Caller& caller,
                                                   nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<ExportProvoParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  const query::QueryEngine& engine = *state.query_engine;
  // The hash is copied into the lambda, not moved, because p->hash is needed again below to name
  // the braid that was not found.
  auto lookup = backend::over_store(*state.store, [engine = state.query_engine, hash = p->hash,
                                                   memory = core::memory::AllowanceHandle(memory)] {
    return engine->get_by_hash(hash, *memory);
  });
  auto found = co_await std::move(lookup);
  if (!found) co_return tl::unexpected(internal(found.error()));
  // The result has two layers: the outer one fails when the lookup itself failed, the inner one is
  // empty when no braid has this hash. Both must be tested before **found is read.
  if (!*found) co_return tl::unexpected(internal(query::QueryError::braid_not_found(p->hash)));
  // The check needs the loaded braid, so it follows the lookup, and it precedes the export so that
  // no document is made from a refused braid.
  if (auto refused = check_braid_privacy_access(**found, caller)) co_return tl::unexpected(std::move(*refused));
  auto document = engine.make_exporter().export_braid(**found, memory);
  if (!document) co_return tl::unexpected(internal(document.error()));
  co_return to_value(*document, memory);
}

asio::awaitable<HandlerResult> handle_export_graph_provo(const app::AppState& state, const Caller& caller,
                                                         nlohmann::json params, net::AnswerMemory& memory) {
  auto p = parse_params<ExportGraphProvoParams>(params);
  if (!p) co_return tl::unexpected(std::move(p.error()));
  // The depth is a plain number here, so the walk is always given one: 10 when the request left it
  // out, not the engine's default.
  auto walk = readable_graph(state, caller, std::move(p->entity), p->depth, memory);
  auto graph = co_await std::move(walk);
  if (!graph) co_return tl::unexpected(internal(graph.error()));
  auto document = state.query_engine->make_exporter().export_graph(*graph, memory);
  if (!document) co_return tl::unexpected(internal(document.error()));
  co_return to_value(*document, memory);
}

}  // namespace corvane::service::jsonrpc
