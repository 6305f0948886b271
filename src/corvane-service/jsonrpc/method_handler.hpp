#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/access/caller.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::jsonrpc {

// The caller of a method, worked out by the dispatcher from the reserved
// credential members of the params (access/credentials.hpp).
using Caller = access::Caller;

// A method's handler: the application state (borrowed for the call), the
// caller, the request's "params" value (moved in, the reserved members
// taken out), and the memory its answer may take as it is built (pages
// read from the store, graphs walked, the result's value tree); the
// computation runs when awaited and yields a JSON value or a DispatchError.
// A handler whose answer was refused memory yields anything: the
// dispatcher answers "server busy" in its place.
using MethodHandler = boost::asio::awaitable<HandlerResult> (*)(const app::AppState& state, const Caller& caller,
                                                                 nlohmann::json params,
                                                                 net::AnswerMemory& memory);

}  // namespace corvane::service::jsonrpc
