/*
 * Checks a request's body before a handler uses it and builds the plain-text refusals. The content
 * type is tested first, then the syntax, so a wrong type answers 415 even when the body is
 * malformed.
 */
#include "corvane-service/http/extract.hpp"

namespace corvane::service::http {
namespace {

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, whatever the locale: 'J' (74) becomes 'j' (106). Other bytes must
    // match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) noexcept {
  // Parameters are cut off before trimming, so "application/json ; charset=utf-8" leaves
  // "application/json".
  const std::string_view mime = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = mime.substr(0, slash);
  const std::string_view subtype = mime.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // "problem+json" passes, as its last five characters are the suffix; a bare "+json" does not.
  // The size test also keeps the subtraction from wrapping on short subtypes.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

Response json_syntax_refusal(const core::encoding::DecodeError& e) {
  return Response::text(400, "Failed to parse the request body as JSON: " + e.to_string());
}

Response json_data_refusal(const core::encoding::DecodeError& e) {
  // 422 rather than 400: the text is valid JSON but does not fit the record.
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + e.to_string());
}

Response query_refusal(const core::encoding::DecodeError& e) {
  return Response::text(400, "Failed to deserialize query string: " + e.to_string());
}

tl::expected<nlohmann::json, Response> json_value_body(const Request& request) {
  if (!is_json_content_type(request.content_type)) {
    return tl::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  auto value = core::encoding::parse_json(request.body);
  if (!value) return tl::unexpected(json_syntax_refusal(value.error()));
  return std::move(*value);
}

}  // namespace corvane::service::http
