#pragma once

// The extractors of the REST routes and the JSON-RPC endpoint: a JSON body
// (content type, syntax, record) and a query string record. A refusal is the
// HTTP answer to send; the handler does not run.

#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/http/message.hpp"
#include "corvane-service/http/query_source.hpp"

namespace corvane::service::http {

// The largest body the server reads (2 MiB); longer ones are refused with
// 413 before any handler runs.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// application/json, or an application type with the suffix +json;
// parameters (a charset) allowed, letter case ignored.
[[nodiscard]] bool is_json_content_type(std::string_view content_type) noexcept;

// 415 without a JSON content type; 400 when the body is not JSON, with
// "Failed to parse the request body as JSON: " and the reader's text (line
// and column included). A member repeated in an object keeps its last value.
[[nodiscard]] tl::expected<nlohmann::json, Response> json_value_body(const Request& request);

[[nodiscard]] Response json_syntax_refusal(const core::encoding::DecodeError& e);
[[nodiscard]] Response json_data_refusal(const core::encoding::DecodeError& e);
[[nodiscard]] Response query_refusal(const core::encoding::DecodeError& e);

// A record from the body: the checks of json_value_body, then the record
// read straight from the text (a member given twice refused), 422 with
// "Failed to deserialize the JSON body into the target type: " and the
// reader's text when it does not fit.
template <class T>
[[nodiscard]] tl::expected<T, Response> json_record_body(const Request& request) {
  if (auto value = json_value_body(request); !value) return tl::unexpected(std::move(value.error()));
  auto record = core::encoding::from_json_text<T>(request.body);
  if (!record) return tl::unexpected(json_data_refusal(record.error()));
  return std::move(*record);
}

// A record from the query string; 400 "Failed to deserialize query string:
// " and the reader's text when it does not fit (a key given twice, a number
// that is not plain digits, text that does not decode).
template <class T>
[[nodiscard]] tl::expected<T, Response> query_record(const Request& request) {
  auto pairs = QuerySource::split(request.query);
  if (!pairs) return tl::unexpected(query_refusal(core::encoding::DecodeError("invalid percent-encoding")));
  QuerySource src(std::move(*pairs));
  auto record = core::encoding::Codec<T>::read(src);
  if (!record) return tl::unexpected(query_refusal(record.error()));
  return std::move(*record);
}

}  // namespace corvane::service::http
