/*
 * Assembles the route table that turns an HTTP request into a handler call. One shared clone of
 * the application state is captured by the handlers and the guard, so it lives as long as any of
 * them. REST groups are nested under a common prefix with an optional token guard, while JSON-RPC
 * and health routes are merged at the root without it. CORS is applied to the finished root.
 */
#include "corvane-service/server/service_router.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "corvane-service/access/credentials.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/http/extract.hpp"
#include "corvane-service/http/health_routes.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "corvane-service/rest/attribution_routes.hpp"
#include "corvane-service/rest/braid_routes.hpp"
#include "corvane-service/rest/compression_routes.hpp"
#include "corvane-service/rest/provenance_routes.hpp"

namespace corvane::service::server {

using http::Captures;
using http::Method;
using http::Request;
using http::Response;
using http::Router;

namespace {

boost::asio::awaitable<Response> jsonrpc_endpoint(const app::AppState& state, Request& request) {
  auto body = http::json_value_body(request);
  // The error is already a complete response, so a body that does not parse is answered here and
  // never reaches the dispatcher.
  if (!body) co_return std::move(body.error());
  const auto origin = request.peer_loopback ? gate::ConnectionOrigin::Loopback : gate::ConnectionOrigin::Remote;
  auto text = co_await jsonrpc::handle_jsonrpc_value(state, std::move(*body), origin, request.peer_gone,
                                                  request.memory, request.parsed);
  // No text means nothing to send back, as for a JSON-RPC notification: 204 without a body.
  if (!text) co_return Response::empty(204);
  co_return Response::json(200, std::move(*text));
}

// While the gate is enforced, a REST request needs a valid bearer token.
std::optional<Response> require_token(const app::AppState& state, const Request& request) {
  // An empty optional lets the request through; a response takes the place of the handler's
  // answer.
  if (access::caller_from_authorization(*state.method_gate, request.authorization).authenticated) {
    return std::nullopt;
  }
  Response r = Response::json(401, R"({"error":"unauthorized","message":"authentication required"})");
  r.add_header("WWW-Authenticate", "Bearer");
  return r;
}

}  // namespace

Router create_router(const app::AppState& state, http::CorsPolicy cors) {
  auto shared = std::make_shared<const app::AppState>(state.clone());

  http::Guard guard;
  // Read once, while the router is built: without enforcement at that moment the guard stays empty
  // for this router's whole life.
  if (shared->method_gate->enforced()) {
    guard = [shared](const Request& request) { return require_token(*shared, request); };
  }

  Router rpc;
  rpc.route(Method::Post, "/jsonrpc", [shared](Request& req, Captures&) { return jsonrpc_endpoint(*shared, req); });

  Router root;
  root.nest(kRestPrefix, rest::provenance_routes(shared), guard);
  root.nest(kRestPrefix, rest::attribution_routes(shared), guard);
  root.nest(kRestPrefix, rest::compression_routes(shared), guard);
  // The last use of the guard, hence the move; a further guarded group belongs above this line.
  root.nest(kRestPrefix, rest::braid_routes(shared), std::move(guard));
  root.merge(std::move(rpc));
  root.merge(http::health_routes(shared));
  root.cors(std::move(cors));
  return root;
}

}  // namespace corvane::service::server
