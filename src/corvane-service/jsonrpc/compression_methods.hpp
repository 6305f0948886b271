#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// "compression.compress_session" (runs to its end without waiting): the compression engine's result for the
// session (no braid, one, or several with a summary); nothing is stored. The compression draws on the answer's
// memory: "server busy" when it is refused.
boost::asio::awaitable<HandlerResult> handle_compress_session_sync(const app::AppState& state, const Caller& caller,
                                                              nlohmann::json params, net::AnswerMemory& memory);
// "compression.create_meta_braid": the meta-braid over the member texts in
// their order, stored; an empty member list is refused as invalid params.
// The braid and its answer draw on the answer's memory and are held before
// the braid is stored: "server busy" means nothing was stored.
boost::asio::awaitable<HandlerResult> handle_create_meta_braid(const app::AppState& state, const Caller& caller,
                                                               nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc
