#pragma once

// The JSON-RPC view of the service's health: the same store probe that the
// HTTP health endpoints make. All three methods ignore their params.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "health.check": {ambrel, braid_count, status "healthy", store_status "ok",
// uptime_secs, version}; a store that cannot count is -32603 with its text.
boost::asio::awaitable<HandlerResult> handle_health(const app::AppState& state, const Caller& caller,
                                                    nlohmann::json params, net::AnswerMemory& memory);
// "health.liveness": {alive: true}, without touching the store.
boost::asio::awaitable<HandlerResult> handle_liveness(const app::AppState& state, const Caller& caller,
                                                      nlohmann::json params, net::AnswerMemory& memory);
// "health.readiness": {ready: whether the store counted}; never an error.
boost::asio::awaitable<HandlerResult> handle_readiness(const app::AppState& state, const Caller& caller,
                                                       nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc
