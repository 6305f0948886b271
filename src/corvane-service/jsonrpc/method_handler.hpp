#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-core/agents/did.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"

namespace corvane::service::app {
struct AppState;
}

namespace corvane::service::jsonrpc {

// Who is calling, as proven by the credentials of the call: whether it
// carried a bearer token that the gate's validator accepts, and the DID
// that token speaks for. The dispatcher works this out and then removes the
// credential members from the params, so handlers never see a token.
// `origin` is where the connection came from, as its transport's accepting
// socket saw it.
struct Caller {
  bool authenticated = false;
  std::optional<core::agents::Did> did;
  gate::ConnectionOrigin origin = gate::ConnectionOrigin::Loopback;
};

// A method's handler: the application state (borrowed for the call), the
// caller, and the request's "params" value (moved in, the reserved members
// taken out); the computation runs when awaited and yields a JSON value or
// a DispatchError.
using MethodHandler = boost::asio::awaitable<HandlerResult> (*)(const app::AppState& state, const Caller& caller,
                                                                 nlohmann::json params);

}  // namespace corvane::service::jsonrpc
