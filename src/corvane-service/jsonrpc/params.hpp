#pragma once

// The three helpers through which every handler reads its params record,
// reports a lower-layer failure and turns its result into JSON, so that all
// methods fail with the same codes and texts.

#include <string>

#include <tl/expected.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/error_codes.hpp"

namespace corvane::service::jsonrpc {

// Reads a params record (declared on the record framework: object by exact
// member names, array by position) from the request's "params" value.
// Any reader failure is -32602 "Invalid params: {}" with the reader's text.
template <class T>
[[nodiscard]] tl::expected<T, DispatchError> parse_params(const nlohmann::json& params) {
  auto record = core::encoding::from_json_value<T>(params);
  if (!record) {
    return tl::unexpected(DispatchError{codes::kInvalidParams, "Invalid params: " + record.error().message(), {}});
  }
  return std::move(*record);
}

// A lower-layer error: -32603 with its display text, the same text again
// as "source_detail".
[[nodiscard]] inline DispatchError internal(std::string text) {
  return DispatchError{codes::kInternalError, text, std::move(text)};
}
template <class E>
  requires requires(const E& e) { e.to_string(); }
[[nodiscard]] DispatchError internal(const E& error) {
  return internal(std::string(error.to_string()));
}

// The result's JSON value (objects key-sorted). Writing records to values
// cannot fail with the codecs of this system.
template <class T>
[[nodiscard]] nlohmann::json to_value(const T& result) {
  return core::encoding::to_json_value(result);
}

}  // namespace corvane::service::jsonrpc
