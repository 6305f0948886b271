/*
 * Wraps a handler's result or error as a DispatchOutcome, and turns an outcome into the response
 * that carries the request's id.
 */
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"

namespace corvane::service::jsonrpc {

JsonRpcResponse into_response(DispatchOutcome&& outcome, nlohmann::json&& id) {
  if (auto* value = std::get_if<nlohmann::json>(&outcome)) {
    return JsonRpcResponse::success(std::move(id), std::move(*value));
  }
  if (auto* failure = std::get_if<DispatchError>(&outcome)) {
    JsonRpcResponse r = JsonRpcResponse::failure(std::move(id), failure->code, std::move(failure->message));
    // With neither a detail nor an object of members, the error's data stays unset.
    if (failure->source_detail || failure->data_members.is_object()) {
      nlohmann::json data =
          failure->data_members.is_object() ? std::move(failure->data_members) : nlohmann::json::object();
      // Written after the members, so it replaces one of the same name: {"a": 1} with detail "x"
      // gives {"a": 1, "source_detail": "x"}.
      if (failure->source_detail) data["source_detail"] = std::move(*failure->source_detail);
      r.error->data = std::move(data);
    }
    return r;
  }
  auto& rejection = std::get<Rejection>(outcome);
  return JsonRpcResponse::failure(std::move(id), rejection.code, std::move(rejection.message));
}

DispatchOutcome outcome_of(HandlerResult&& result) {
  // The indexes follow the order of DispatchOutcome's alternatives: 0 the result, 1 the failure.
  if (result) return DispatchOutcome(std::in_place_index<0>, std::move(*result));
  return DispatchOutcome(std::in_place_index<1>, std::move(result.error()));
}

}  // namespace corvane::service::jsonrpc
