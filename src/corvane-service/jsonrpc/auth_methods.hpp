#pragma once

// How the method gate treats the caller. All three are public and never
// fail; none of them answers a token, a token's hash or the DID it names.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "auth.mode": {mode: "enforced" | "permissive"}.
boost::asio::awaitable<HandlerResult> handle_auth_mode(const app::AppState& state, const Caller& caller,
                                                       nlohmann::json params, net::AnswerMemory& memory);
// "auth.check": whether the call carried a valid bearer token, and the gate
// mode; "verified" false and "scope", "subject", "expires_in" null always.
boost::asio::awaitable<HandlerResult> handle_auth_check(const app::AppState& state, const Caller& caller,
                                                        nlohmann::json params, net::AnswerMemory& memory);
// "auth.peer_info": whether the token is valid, the connection's origin
// and "peer" null (no peer credentials reach a JSON-RPC handler).
boost::asio::awaitable<HandlerResult> handle_auth_peer_info(const app::AppState& state, const Caller& caller,
                                                            nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc
