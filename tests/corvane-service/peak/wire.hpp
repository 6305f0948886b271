#pragma once

// A call as each front end takes it, its bytes on the wire of a listener,
// and what its answer says: done, or an error.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane-service/rpc/request.hpp"
#include "peak_service.hpp"

namespace corvane::service::peak {

// A JSON-RPC method and its params' JSON text; goes to the HTTP server's
// "/jsonrpc" or to the newline TCP listener.
struct JsonRpcCall {
  std::string method;
  std::string params;
};

// A REST route: its verb, its target and a JSON body (none when empty).
struct RestCall {
  std::string verb;
  std::string target;
  std::string body;
};

// A typed RPC operation.
struct TypedCall {
  rpc::CorvaneRpcRequest request;
};

using Call = std::variant<JsonRpcCall, RestCall, TypedCall>;

enum class Outcome { Success, Error };

// The bytes that send `call` to `listener`: an HTTP/1.1 request, a line, or
// a frame.
[[nodiscard]] std::string request_bytes(const Call& call, Listener listener);

// What the whole answer to `call` over `listener` says; none when it cannot
// be read as an answer of its kind.
[[nodiscard]] std::optional<Outcome> outcome_of(const Call& call, Listener listener, std::string_view answer);

// The JSON value of a JSON-RPC answer's "result" (HTTP or line), for setting
// things up; throws when the answer is an error or cannot be read.
[[nodiscard]] nlohmann::json jsonrpc_result(Listener listener, std::string_view answer);

}  // namespace corvane::service::peak
