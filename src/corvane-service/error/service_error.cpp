/*
 * Maps a service error to its display text, its code word and its HTTP status, and joins the three
 * into one JSON answer. Each mapping is a switch over kind_, while the detail text comes from the
 * variant lower_. A new kind therefore has to be placed in all three switches, and into_response
 * picks up the result.
 */
#include "corvane-service/error/service_error.hpp"

#include <fmt/format.h>

#include "corvane-core/encoding/api.hpp"

namespace corvane::service::error {

std::string ServiceError::to_string() const {
  // Plain text is used as it is, an error_code gives its message, and any other alternative must
  // offer to_string(), or this does not compile.
  const std::string inner = std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::error_code>) {
          return v.message();
        } else {
          return v.to_string();
        }
      },
      lower_);
  switch (kind_) {
    case Kind::NotFound: return "not found: " + inner;
    case Kind::BadRequest: return "bad request: " + inner;
    case Kind::Internal: return "internal error: " + inner;
    case Kind::Store: return "store error: " + inner;
    case Kind::Query: return "query error: " + inner;
    case Kind::Factory: return "factory error: " + inner;
    case Kind::Compression: return "compression error: " + inner;
    case Kind::Core: return "core error: " + inner;
    case Kind::Serialization: return "serialization error: " + inner;
    case Kind::Io: return "io error: " + inner;
    case Kind::Transport: return "transport error: " + inner;
    // Discovery is the one kind with two texts: discovery("registry", "no reply") shows as
    // "discovery error (registry): no reply".
    case Kind::Discovery: return fmt::format("discovery error ({}): {}", inner, second_);
  }
  return inner;
}

// The views refer to string literals, so they stay valid after the error is gone.
std::string_view ServiceError::code_word() const noexcept {
  switch (kind_) {
    case Kind::NotFound: return "not_found";
    case Kind::BadRequest: return "bad_request";
    case Kind::Store:
    case Kind::Query:
    case Kind::Factory:
    case Kind::Compression: return "processing_error";
    case Kind::Serialization: return "serialization_error";
    case Kind::Discovery: return "discovery_error";
    case Kind::Internal:
    case Kind::Core:
    case Kind::Io:
    case Kind::Transport: return "internal_error";
  }
  return "internal_error";
}

unsigned ServiceError::http_status() const noexcept {
  switch (kind_) {
    case Kind::NotFound: return 404;
    case Kind::BadRequest:
    case Kind::Serialization: return 400;
    case Kind::Discovery: return 503;
    // Kinds not listed above share 500, so a new kind gets it without any compiler warning.
    default: return 500;
  }
}

// not_found("braid 7") becomes status 404 with error "not_found" and message "not found: braid 7".
// The message includes the lower layer's own text, so that text reaches the client.
HttpAnswer ServiceError::into_response() && {
  const ErrorResponse body{std::string(code_word()), to_string()};
  return HttpAnswer{http_status(), "application/json", core::encoding::to_json_text(body)};
}

std::ostream& operator<<(std::ostream& os, const ServiceError& e) { return os << e.to_string(); }

}  // namespace corvane::service::error
