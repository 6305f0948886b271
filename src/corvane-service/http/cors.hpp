#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane-service/http/message.hpp"

namespace corvane::service::http {

// Which web origins may call this instance from a browser. Only origins
// written in CORVANE_CORS_ORIGINS (comma-separated, exact; "*" only when
// written there) are answered with CORS headers; with the variable unset or
// empty none are, so a page open in a browser cannot call a local instance.
class CorsPolicy {
 public:
  static constexpr std::string_view kVariable = "CORVANE_CORS_ORIGINS";

  CorsPolicy() = default;
  // From the variable's value: entries trimmed of blanks, empty ones dropped.
  [[nodiscard]] static CorsPolicy parse(std::string_view value);
  [[nodiscard]] static CorsPolicy from_env();

  [[nodiscard]] bool enabled() const noexcept { return any_ || !origins_.empty(); }

  // A preflight (any OPTIONS request): 200 with an empty body, and the
  // allowing headers when the request's origin is allowed.
  [[nodiscard]] Response preflight(const Request& request) const;
  // Adds the headers of an ordinary answer.
  void decorate(const Request& request, Response& response) const;

 private:
  // The Access-Control-Allow-Origin value for this request, or empty.
  [[nodiscard]] std::string allowed_origin(const Request& request) const;

  bool any_ = false;
  std::vector<std::string> origins_;
};

}  // namespace corvane::service::http
