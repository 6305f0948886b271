#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "corvane-service/jsonrpc/response.hpp"

namespace corvane::service::jsonrpc {

// The error of one method call, made by handlers and the helpers of
// params.hpp. `source_detail`, when present, is answered as
// "data": {"source_detail": …}.
// `data_members`, when it is an object, adds its members to "data".
struct DispatchError {
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string> source_detail;
  nlohmann::json data_members = nullptr;
};

// What a handler yields.
using HandlerResult = tl::expected<nlohmann::json, DispatchError>;

// A refusal before or instead of a method call (bad version, unknown
// method, the method gate): a code and a message, never data.
struct Rejection {
  std::int64_t code = 0;
  std::string message;
};

// The outcome of handling one request: the method's result, its failure,
// or a refusal.
using DispatchOutcome = std::variant<nlohmann::json, DispatchError, Rejection>;

// Consumes the outcome and the id into the response.
[[nodiscard]] JsonRpcResponse into_response(DispatchOutcome&& outcome, nlohmann::json&& id);
[[nodiscard]] DispatchOutcome outcome_of(HandlerResult&& result);

}  // namespace corvane::service::jsonrpc
