#pragma once

// Whether the peer capabilities of one composition tier are reachable. The
// checks of one call run one after another, each peer bounded by 3 seconds;
// the methods never fail, every problem shows as a status.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "ok" when the capability's endpoint (CAPABILITY_{NAME}_ENDPOINT) answers
// "health.liveness" with a result within 3 seconds, "degraded" when it
// fails or is too slow, "unavailable" when no valid endpoint is named.
boost::asio::awaitable<std::string_view> probe_capability_status(std::string_view capability);

// security, discovery.
boost::asio::awaitable<HandlerResult> handle_halden_health(const app::AppState& state, const Caller& caller,
                                                           nlohmann::json params, net::AnswerMemory& memory);
// security, discovery, compute.
boost::asio::awaitable<HandlerResult> handle_vardon_health(const app::AppState& state, const Caller& caller,
                                                           nlohmann::json params, net::AnswerMemory& memory);
// security, discovery, storage.
boost::asio::awaitable<HandlerResult> handle_wexel_health(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory);
// security, discovery, compute, storage, provenance, ledger, then the
// service's own store as "attribution".
boost::asio::awaitable<HandlerResult> handle_quorin_health(const app::AppState& state, const Caller& caller,
                                                           nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc
