#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/decode_error.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::service::jsonrpc {

// One call as received. `params` and `id` are JSON null when absent.
// Whether a request is a notification is decided on the raw value before it
// is read (is_notification), since a present "id": null is not one.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  nlohmann::json params;
  nlohmann::json id;
};

// A JSON object without a member named exactly "id". Arrays (the positional
// form) and scalars are never notifications.
[[nodiscard]] bool is_notification(const nlohmann::json& raw) noexcept;

// Reads the request from a parsed value: an object by member name, an
// array of two to four elements by position; anything else is refused with
// the reader's type text. Consumes the value.
[[nodiscard]] core::encoding::Decoded<JsonRpcRequest> read_request(nlohmann::json&& raw);

// The id of a request given as text, read without reading the rest (what
// is skipped builds nothing): the "id" member of an object, or the fourth
// element of the positional form. An error about the request as a whole,
// found before it is parsed, is answered with it. Null when there is none
// or the text does not read up to it.
[[nodiscard]] nlohmann::json id_of_text(std::string_view text);

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::JsonRpcRequest> {
  using T = corvane::service::jsonrpc::JsonRpcRequest;
  static constexpr std::string_view name = "JsonRpcRequest";
  static constexpr auto fields =
      std::make_tuple(field("jsonrpc", &T::jsonrpc), field("method", &T::method),
                      field("params", &T::params).with_default(), field("id", &T::id).with_default());
};
