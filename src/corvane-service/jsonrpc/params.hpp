#pragma once

// The three helpers through which every handler reads its params record,
// reports a lower-layer failure and turns its result into JSON, so that all
// methods fail with the same codes and texts.

#include <string>

#include <tl/expected.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/json_footprint.hpp"
#include "corvane-core/memory/allowance.hpp"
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

// The same for a result that may be large (pages of braids, graphs,
// documents): what each part of the value holds is taken from `memory`
// before it is made. When a take is refused the value stays incomplete, and
// the dispatcher answers "server busy" in its place.
template <class T>
[[nodiscard]] nlohmann::json to_value(const T& result, core::memory::Allowance& memory) {
  return core::encoding::to_json_value(result, memory);
}

// Appends `element` to the array `out` when `memory` gives what it holds
// there (and what the array's storage grows by); false, with nothing
// appended, when it is refused.
[[nodiscard]] bool push_within(nlohmann::json& out, nlohmann::json element, core::memory::Allowance& memory);

}  // namespace corvane::service::jsonrpc
