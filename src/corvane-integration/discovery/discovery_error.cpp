/*
 * Builds discovery errors and turns them into text. Each factory sets the kind and the fields that
 * kind uses and leaves the rest at their defaults, so that the defaulted equality finds two errors
 * of one kind with the same details equal.
 */
#include "corvane-integration/discovery/discovery_error.hpp"

#include <fmt/format.h>

#include "corvane-integration/resilience/duration_text.hpp"

namespace corvane::integration::discovery {

DiscoveryError DiscoveryError::not_found(core::identity::Capability capability) {
  DiscoveryError e;
  e.kind = Kind::NotFound;
  e.capability = std::move(capability);
  return e;
}

DiscoveryError DiscoveryError::connection_failed(std::string address, std::string error) {
  DiscoveryError e;
  e.kind = Kind::ConnectionFailed;
  e.address = std::move(address);
  e.text = std::move(error);
  return e;
}

DiscoveryError DiscoveryError::unavailable(std::string reason) {
  DiscoveryError e;
  e.kind = Kind::Unavailable;
  e.text = std::move(reason);
  return e;
}

DiscoveryError DiscoveryError::timed_out(std::chrono::nanoseconds after) {
  DiscoveryError e;
  e.kind = Kind::Timeout;
  e.timeout = after;
  return e;
}

std::string DiscoveryError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      // The capability is optional, so an error filled in by hand without one ends after the
      // colon.
      return "no ambrel found offering capability: " + (capability ? capability->debug_string() : std::string());
    // Address "h:1" and error "refused" give "connection failed to h:1: refused".
    case Kind::ConnectionFailed: return fmt::format("connection failed to {}: {}", address, text);
    case Kind::Unavailable: return "discovery service unavailable: " + text;
    // Leaves the switch for the return below, which gives the function a result on every path.
    case Kind::Timeout: break;
  }
  return "discovery timeout after " + resilience::duration_text(timeout);
}

std::ostream& operator<<(std::ostream& os, const DiscoveryError& e) { return os << e.to_string(); }

}  // namespace corvane::integration::discovery
