/*
 * Both routes take the same path: one shared coroutine parses the query, walks the ancestry over
 * the store, drops what the caller may not read and exports the rest, and the two handlers differ
 * only in how they write the document. One answer memory is made for each request and passed
 * through the walk, the export and the writing. A step that fails hands back a finished HTTP
 * response in the error side, which the handler returns as it is.
 */
#include "corvane-service/rest/provenance_routes.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/access/credentials.hpp"
#include "corvane-service/access/privacy.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/engine_work.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/http/extract.hpp"
#include "corvane-service/rest/answer.hpp"

namespace corvane::service::rest {

namespace asio = boost::asio;
using error::ServiceError;
using http::Captures;
using http::Request;
using http::Response;

namespace {

// The readable part of the walk from the hash, exported; what the walk and
// the document hold taken from `memory` as they grow.
asio::awaitable<tl::expected<query::JsonLdDocument, Response>> readable_document(const app::AppState& state,
                                                                                Request& request,
                                                                                const std::string& hash,
                                                                                net::AnswerMemory& memory) {
  // Parsed before the store is touched, so a bad query string costs no walk.
  auto query = http::query_record<ProvenanceQuery>(request);
  if (!query) co_return tl::unexpected(std::move(query.error()));
  const query::QueryEngine& engine = *state.query_engine;
  auto start = core::entities::EntityReference::by_hash(core::types::ContentHash(hash));
  // The closure owns its engine pointer, start and depth, so it holds no reference to this
  // coroutine's locals.
  auto walk = backend::over_store(*state.store, [engine = state.query_engine, start = std::move(start),
                                                 depth = query->depth,
                                                 memory = core::memory::AllowanceHandle(memory)]() mutable {
    return engine->provenance_graph(std::move(start), depth, *memory);
  });
  // The awaitable is named before the await because g++ 12 destroys temporaries made inside a
  // co_await expression twice.
  auto graph = co_await std::move(walk);
  // Tested ahead of the graph's own error: a walk that ran out of memory must be answered as a
  // refusal, not as a failed query.
  if (memory.refused()) co_return tl::unexpected(http::refused_response(memory));
  if (!graph) co_return tl::unexpected(answer(ServiceError::query(graph.error())));
  // The walk is not told who is asking, so this has to come before the export; otherwise
  // unreadable braids would reach the document.
  access::hide_unreadable(*graph, access::caller_from_authorization(*state.method_gate, request.authorization));
  auto document = engine.make_exporter().export_graph(*graph, memory);
  // The export draws on the same memory and may exhaust it, hence the second test.
  if (memory.refused()) co_return tl::unexpected(http::refused_response(memory));
  if (!document) co_return tl::unexpected(answer(ServiceError::query(document.error())));
  co_return std::move(*document);
}

asio::awaitable<Response> get_provenance(const app::AppState& state, Request& request, Captures& captures) {
  // Declared before the document and so destroyed after it; the shared coroutine keeps only a
  // reference to it.
  const auto memory = http::answer_memory(request);
  auto made = readable_document(state, request, captures.at(0), *memory);
  auto doc = co_await std::move(made);
  if (!doc) co_return std::move(doc.error());
  co_return json_answer(200, *doc, *memory);
}

asio::awaitable<Response> export_prov_o(const app::AppState& state, Request& request, Captures& captures) {
  const auto memory = http::answer_memory(request);
  auto made = readable_document(state, request, captures.at(0), *memory);
  auto doc = co_await std::move(made);
  if (!doc) co_return std::move(doc.error());
  // Both members are moved, not copied, so no second copy of the document is held beside what the
  // memory has counted.
  const ProvOResponse body{std::move(doc->context), std::move(doc->graph)};
  co_return json_answer(200, body, *memory);
}

}  // namespace

// Each handler keeps its own share of the state, since the coroutines take it by reference and use
// it across their awaits.
http::Router provenance_routes(std::shared_ptr<const app::AppState> state) {
  using http::Method;
  http::Router r;
  r.route(Method::Get, "/provenance/{hash}",
          [state](Request& req, Captures& c) { return get_provenance(*state, req, c); });
  r.route(Method::Get, "/provenance/{hash}/prov-o",
          [state](Request& req, Captures& c) { return export_prov_o(*state, req, c); });
  return r;
}

}  // namespace corvane::service::rest
