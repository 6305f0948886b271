#pragma once

// Who the service is and what state it is in. Both methods are public and
// ignore their params.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "identity.get": {ambrel "corvane", domain "attribution", version}, whatever
// name the self-knowledge carries.
boost::asio::awaitable<HandlerResult> handle_identity_get(const app::AppState& state, const Caller& caller,
                                                          nlohmann::json params, net::AnswerMemory& memory);
// "lifecycle.status": name, method counts, gate mode, start time (when the
// state carries self-knowledge), "running", store backend, uptime, version.
boost::asio::awaitable<HandlerResult> handle_lifecycle_status(const app::AppState& state, const Caller& caller,
                                                              nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc
