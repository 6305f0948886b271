#include "corvane-core/error/corvane_error.hpp"

#include <cassert>

#include <fmt/format.h>

namespace corvane::core::error {

namespace {

std::string_view phrase(CorvaneError::Kind kind) {
  using K = CorvaneError::Kind;
  switch (kind) {
    case K::BraidNotFound: return "braid not found: ";
    case K::InvalidBraid: return "invalid braid: ";
    case K::SignatureVerificationFailed: return "signature verification failed: ";
    case K::BraidAlreadyExists: return "braid already exists: ";
    case K::Validation: return "validation error: ";
    case K::MissingField: return "missing required field: ";
    case K::InvalidContentHash: return "invalid content hash: ";
    case K::Storage: return "storage error: ";
    case K::StorageConnection: return "storage connection failed: ";
    case K::Query: return "query error: ";
    case K::QueryTimeout: return "query timeout after ";
    case K::QueryDepthExceeded: return "query depth exceeded: ";
    case K::Attribution: return "attribution error: ";
    case K::CircularDependency: return "circular dependency detected: ";
    case K::Compression: return "compression error: ";
    case K::SessionNotFound: return "session not found: ";
    case K::SessionEvents: return "session events error: ";
    case K::Anchoring: return "anchoring error: ";
    case K::Signing: return "signing error: ";
    case K::Compute: return "compute error: ";
    case K::Discovery: return "discovery error: ";
    case K::CapabilityProvider: return "capability provider error (";
    case K::Configuration: return "configuration error: ";
    case K::InvalidConfiguration: return "invalid configuration: ";
    case K::AmbrelNotRunning: return "ambrel not running, current state: ";
    case K::AmbrelAlreadyRunning: return "ambrel already running";
    case K::Startup: return "startup failed: ";
    case K::Shutdown: return "shutdown failed: ";
    case K::Json: return "json error: ";
    case K::Internal: return "internal error: ";
    case K::NotImplemented: return "not implemented: ";
    case K::Io: return "io error: ";
  }
  return "";
}

[[maybe_unused]] bool carries_one_text(CorvaneError::Kind kind) {
  using K = CorvaneError::Kind;
  switch (kind) {
    case K::QueryTimeout:
    case K::QueryDepthExceeded:
    case K::CapabilityProvider:
    case K::InvalidConfiguration:
    case K::AmbrelAlreadyRunning:
    case K::Json:
      return false;
    default:
      return true;
  }
}

}  // namespace

CorvaneError::CorvaneError(Kind kind, std::string detail) : kind_(kind), text_(std::move(detail)) {
  assert(carries_one_text(kind) && "this kind has its own factory");
}

CorvaneError CorvaneError::query_timeout(std::chrono::nanoseconds after) {
  CorvaneError e(Kind::QueryTimeout);
  e.duration_ = after;
  return e;
}

CorvaneError CorvaneError::query_depth_exceeded(std::uint32_t depth, std::uint32_t max) {
  CorvaneError e(Kind::QueryDepthExceeded);
  e.depth_ = depth;
  e.max_ = max;
  return e;
}

CorvaneError CorvaneError::capability_provider(std::string capability, std::string message) {
  CorvaneError e(Kind::CapabilityProvider);
  e.text_ = std::move(capability);
  e.second_ = std::move(message);
  return e;
}

CorvaneError CorvaneError::invalid_configuration(std::string setting, std::string value) {
  CorvaneError e(Kind::InvalidConfiguration);
  e.text_ = std::move(setting);
  e.second_ = std::move(value);
  return e;
}

CorvaneError CorvaneError::ambrel_already_running() { return CorvaneError(Kind::AmbrelAlreadyRunning); }

CorvaneError CorvaneError::json(encoding::DecodeError error) {
  CorvaneError e(Kind::Json);
  e.text_ = error.to_string();
  e.json_ = std::move(error);
  return e;
}

CorvaneError CorvaneError::io(std::error_code code) { return io(code.message()); }
CorvaneError CorvaneError::io(std::string message) { return CorvaneError(Kind::Io, std::move(message)); }

std::string CorvaneError::to_string() const {
  std::string out(phrase(kind_));
  switch (kind_) {
    case Kind::QueryTimeout: out += format_duration(duration_); break;
    case Kind::QueryDepthExceeded: out += fmt::format("{} > {}", depth_, max_); break;
    case Kind::CapabilityProvider: out += fmt::format("{}): {}", text_, second_); break;
    case Kind::InvalidConfiguration: out += fmt::format("{} = {}", text_, second_); break;
    case Kind::AmbrelAlreadyRunning: break;
    default: out += text_; break;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const CorvaneError& e) { return os << e.to_string(); }

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    if (u.digits > 0) {
      std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

}  // namespace corvane::core::error
