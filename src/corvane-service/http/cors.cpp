/*
 * Decides from a configured list of origins which CORS headers an answer gets. The policy is built
 * from comma-separated text, and both the preflight and the ordinary answer ask allowed_origin for
 * the value to send, where empty means the origin is refused. With no origin configured, neither
 * adds a CORS header.
 */
#include "corvane-service/http/cors.hpp"

#include <algorithm>
#include <cstdlib>

namespace corvane::service::http {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

CorsPolicy CorsPolicy::parse(std::string_view value) {
  CorsPolicy p;
  while (!value.empty()) {
    const auto comma = value.find(',');
    // Without a comma the count is npos and substr takes all that remains. The value "a, ,*"
    // stores "a", drops the blank entry and sets any_.
    const std::string_view entry = trim(value.substr(0, comma));
    if (entry == "*") {
      p.any_ = true;
    } else if (!entry.empty()) {
      p.origins_.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return p;
}

CorsPolicy CorsPolicy::from_env() {
  const char* v = std::getenv(std::string(kVariable).c_str());
  return v == nullptr ? CorsPolicy() : parse(v);
}

std::string CorsPolicy::allowed_origin(const Request& request) const {
  // The wildcard comes before the list and is answered even when the request has no origin.
  if (any_) return "*";
  if (request.has_origin && std::find(origins_.begin(), origins_.end(), request.origin) != origins_.end()) {
    return request.origin;
  }
  return {};
}

Response CorsPolicy::preflight(const Request& request) const {
  Response r = Response::empty(200);
  if (!enabled()) return r;
  if (std::string origin = allowed_origin(request); !origin.empty()) {
    r.add_header("Access-Control-Allow-Origin", std::move(origin));
    r.add_header("Access-Control-Allow-Methods", "*");
    r.add_header("Access-Control-Allow-Headers", "*");
  }
  // Added for refused origins too, since the answer depends on the origin and a cache must not
  // reuse it for another one.
  r.add_header("Vary", std::string(kVary));
  return r;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
  if (!enabled()) return;
  if (std::string origin = allowed_origin(request); !origin.empty()) {
    response.add_header("Access-Control-Allow-Origin", std::move(origin));
    response.add_header("Access-Control-Expose-Headers", "*");
  }
  response.add_header("Vary", std::string(kVary));
}

}  // namespace corvane::service::http
