#include "corvane-service/rest/braid_routes.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "corvane-factory/copy_limits.hpp"
#include "corvane-service/access/changes.hpp"
#include "corvane-service/access/credentials.hpp"
#include "corvane-service/access/privacy.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/http/extract.hpp"
#include "corvane-service/rest/answer.hpp"
#include "corvane-service/rest/braid_floor.hpp"
#include "corvane-service/rest/braid_records.hpp"

namespace corvane::service::rest {

namespace asio = boost::asio;
using core::braid::Braid;
using core::encoding::messages::quoted_value;
using error::ServiceError;
using http::Captures;
using http::Request;
using http::Response;

namespace {

access::Caller caller_of(const app::AppState& state, const Request& request) {
  return access::caller_from_authorization(*state.method_gate, request.authorization);
}

store::QueryOrder order_of(const std::optional<std::string>& word) {
  if (word == "oldest") return store::QueryOrder::OldestFirst;
  if (word == "largest") return store::QueryOrder::LargestFirst;
  if (word == "smallest") return store::QueryOrder::SmallestFirst;
  return store::QueryOrder::NewestFirst;
}

asio::awaitable<Response> list_braids(const app::AppState& state, Request& request) {
  auto query = http::query_record<ListBraidsQuery>(request);
  if (!query) co_return std::move(query.error());
  store::QueryFilter filter;
  if (query->agent) filter = std::move(filter).with_agent(core::agents::Did(*query->agent));
  filter.mime_type = query->mime_type;
  filter.limit = query->limit;
  filter.offset = query->offset;
  filter.tag = query->tag;
  // The page is read and written out within what the connection may hold.
  const auto memory = http::answer_memory(request);
  auto page = co_await state.store->query(filter, order_of(query->order), *memory);
  if (memory->refused()) co_return http::refused_response(*memory);
  if (!page) co_return answer(ServiceError(std::move(page.error())));
  const access::Caller caller = caller_of(state, request);
  access::keep_readable(page->braids, caller);
  co_return json_answer(200, ListBraidsResponse{std::move(page->braids), page->total_count, page->has_more}, *memory);
}

// Why the braid made of `body` is refused for a text of its index keys
// (factory/copy_limits.hpp): its content hash, its agent or a tag; none
// when they fit.
std::optional<std::string> index_keys_refusal(const CreateProvenanceBraidRequest& body) {
  if (auto refused = factory::identifiers_refusal("data_hash", body.data_hash.size(), 0)) return refused;
  if (auto refused = factory::identifiers_refusal("was_attributed_to", 0, body.was_attributed_to.size())) {
    return refused;
  }
  return factory::index_tags_refusal("tags", body.tags);
}

asio::awaitable<Response> create_provenance_braid(const app::AppState& state, Request& request) {
  auto body = http::json_record_body<CreateProvenanceBraidRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = index_keys_refusal(*body)) co_return answer(ServiceError::bad_request(std::move(*refused)));
  // A braid that could never be stored is refused before anything of it is
  // made.
  if (auto fits = state.store->floor_storable(braid_floor(*body)); !fits) {
    co_return answer(change_failure(std::move(fits.error())));
  }
  core::types::BraidMetadata metadata;
  metadata.tags.reserve(body->tags.size());
  for (auto& t : body->tags) metadata.tags.emplace_back(std::move(t));
  auto braid = state.factory->from_hash(core::types::ContentHash(std::move(body->data_hash)), std::move(body->mime_type),
                                        body->size, std::move(metadata));
  if (!braid) co_return answer(ServiceError::factory(braid.error()));
  braid->was_attributed_to = core::agents::Did(std::move(body->was_attributed_to));
  braid->was_derived_from.clear();
  for (auto& h : body->was_derived_from) {
    braid->was_derived_from.push_back(core::entities::EntityReference::by_hash(core::types::ContentHash(std::move(h))));
  }
  // The answer's text is built before the braid is stored (and the braid
  // is the request's while it is stored): a refusal of either is "busy"
  // with nothing stored, and a braid stored is answered as stored.
  const auto memory = http::answer_memory(request);
  auto text = hold_json_text(CreateBraidResponse{braid->id.str(), braid->data_hash.str()}, *memory);
  if (!text) co_return http::refused_response(*memory);
  // A stored braid of the same identifier that the caller may not read is
  // not replaced.
  auto put = access::put_replacing_readable(*state.store, *braid, caller_of(state, request), *memory);
  auto refused = co_await std::move(put);
  if (refused && !*refused) co_return held_answer(201, std::move(*text), *memory);
  if (memory->refused()) co_return http::refused_response(*memory);
  if (!refused) co_return answer(change_failure(std::move(refused.error())));
  co_return answer(ServiceError::bad_request(std::string(access::refusal_text(**refused))));
}

asio::awaitable<Response> get_braid(const app::AppState& state, Request& request, Captures& captures) {
  const core::types::BraidId id(captures.at(0));
  const auto memory = http::answer_memory(request);
  auto found = co_await state.store->get(id, *memory);
  if (memory->refused()) co_return http::refused_response(*memory);
  if (!found) co_return answer(ServiceError(std::move(found.error())));
  // A braid the caller may not read is answered as one that is not stored.
  if (!*found || !access::may_read(**found, caller_of(state, request))) {
    co_return answer(ServiceError::not_found("Braid not found: " + quoted_value(id.view())));
  }
  co_return json_answer(200, **found, *memory);
}

// A braid the caller may not read stays stored; the answer is the same.
asio::awaitable<Response> delete_braid(const app::AppState& state, Request& request, Captures& captures) {
  const core::types::BraidId id(captures.at(0));
  const auto memory = http::answer_memory(request);
  auto removal = access::remove_readable(*state.store, id, caller_of(state, request), *memory);
  auto removed = co_await std::move(removal);
  // A removal made is answered as made; its answer has no text to hold.
  if (removed) co_return Response::empty(204);
  if (memory->refused()) co_return http::refused_response(*memory);
  co_return answer(change_failure(std::move(removed.error())));
}

asio::awaitable<Response> get_braid_by_hash(const app::AppState& state, Request& request, Captures& captures) {
  const std::string& hash = captures.at(0);
  const auto memory = http::answer_memory(request);
  auto found = co_await state.store->get_by_hash(core::types::ContentHash(hash), *memory);
  if (memory->refused()) co_return http::refused_response(*memory);
  if (!found) co_return answer(ServiceError(std::move(found.error())));
  if (!*found || !access::may_read(**found, caller_of(state, request))) {
    co_return answer(ServiceError::not_found("Braid not found for hash: " + quoted_value(hash)));
  }
  co_return json_answer(200, **found, *memory);
}

}  // namespace

http::Router braid_routes(std::shared_ptr<const app::AppState> state) {
  using http::Method;
  http::Router r;
  r.route(Method::Get, "/braids", [state](Request& req, Captures&) { return list_braids(*state, req); });
  r.route(Method::Post, "/braids", [state](Request& req, Captures&) { return create_provenance_braid(*state, req); });
  r.route(Method::Get, "/braids/{id}", [state](Request& req, Captures& c) { return get_braid(*state, req, c); });
  r.route(Method::Delete, "/braids/{id}",
          [state](Request& req, Captures& c) { return delete_braid(*state, req, c); });
  r.route(Method::Get, "/braids/hash/{hash}",
          [state](Request& req, Captures& c) { return get_braid_by_hash(*state, req, c); });
  return r;
}

}  // namespace corvane::service::rest
