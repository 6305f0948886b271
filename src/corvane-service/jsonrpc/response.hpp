#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/json_text_writer.hpp"

namespace corvane::service::jsonrpc {

// The error member of a response.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

// One answer. Every response the service builds has exactly one of
// `result` and `error`; `jsonrpc` is always "2.0".
//
// An answer dropped (destroyed, or replaced by another) takes its value
// trees apart element by element (core::encoding::drop_json): a large
// answer given up anywhere (written, refused as too large, abandoned) costs
// nothing beyond what it held.
struct JsonRpcResponse {
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
  nlohmann::json id;

  JsonRpcResponse() = default;
  JsonRpcResponse(const JsonRpcResponse&) = default;
  JsonRpcResponse(JsonRpcResponse&&) noexcept = default;
  JsonRpcResponse& operator=(const JsonRpcResponse& other);
  JsonRpcResponse& operator=(JsonRpcResponse&& other) noexcept;
  ~JsonRpcResponse();

  [[nodiscard]] static JsonRpcResponse success(nlohmann::json id, nlohmann::json result);
  [[nodiscard]] static JsonRpcResponse failure(nlohmann::json id, std::int64_t code, std::string message);
};

// Compact JSON text, members in the order "jsonrpc", "result" (when present,
// null included), "error" (when present: "code", "message", "data" when
// present), "id" (null when the id is null).
void append_response(std::string& out, const JsonRpcResponse& response);
[[nodiscard]] std::string response_text(const JsonRpcResponse& response);
// The length of append_response's text, found without writing it.
[[nodiscard]] std::size_t response_text_size(const JsonRpcResponse& response);
// What the envelope of a result answered with `id` adds to the result's text.
[[nodiscard]] std::size_t success_envelope_size(const nlohmann::json& id);

using core::encoding::TextBounds;
using core::encoding::kTextOverrun;

// Writes as append_response does while `out` stays within `bounds`, and
// stops writing once past its limit or refused memory: false then (the
// allowance's refused() tells which), and what was written is a cut text to
// throw away, at most about kTextOverrun bytes past the limit. An answer too
// large for a line, a frame or the memory budget is found out without
// building it.
[[nodiscard]] bool append_response_within(std::string& out, const JsonRpcResponse& response,
                                          const TextBounds& bounds);


}  // namespace corvane::service::jsonrpc
