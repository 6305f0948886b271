#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "capabilities.list" and "capability.list": the capability document for
// the state's two flags. Params are not read; never an error.
boost::asio::awaitable<HandlerResult> handle_capability_list(const app::AppState& state, const Caller& caller,
                                                             nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc
