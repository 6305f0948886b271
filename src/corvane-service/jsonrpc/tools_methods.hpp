#pragma once

// The tool interface for AI agents: the tool list, and a call of any method
// of the table by name with its result wrapped as tool content.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// How many "tools.call" may wrap each other in one request. Deeper nesting
// is refused before anything runs.
inline constexpr int kMaxToolCallNesting = 8;

// "tools.list": {"tools": the nine descriptors}. Params are not read.
boost::asio::awaitable<HandlerResult> handle_tools_list(const app::AppState& state, const Caller& caller,
                                                        nlohmann::json params, net::AnswerMemory& memory);

// "tools.call": {"name", "arguments"}. Runs the method (or alias) with the
// arguments as its params and the credentials found inside them; the
// method gate is not asked again. A failing method's error is answered
// unchanged; a result R is answered as {"content": [{"text": R, "type":
// "text"}], "isError": false}, R kept as a JSON value. A call of
// "tools.call" itself is unwrapped in place and its result wrapped once
// more, up to kMaxToolCallNesting levels.
boost::asio::awaitable<HandlerResult> handle_tools_call(const app::AppState& state, const Caller& caller,
                                                        nlohmann::json params, net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc
