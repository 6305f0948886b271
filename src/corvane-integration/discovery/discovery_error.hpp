#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "corvane-core/identity/capability.hpp"

namespace corvane::integration::discovery {

struct DiscoveryError {
  enum class Kind : std::uint8_t {
    NotFound,          // "no ambrel found offering capability: {debug name}"
    ConnectionFailed,  // "connection failed to {address}: {error}"
    Unavailable,       // "discovery service unavailable: {reason}"
    Timeout,           // "discovery timeout after {duration}"
  };

  Kind kind = Kind::Unavailable;
  std::optional<core::identity::Capability> capability;  // NotFound
  std::string address;                                   // ConnectionFailed
  std::string text;                                      // ConnectionFailed: the error; Unavailable: the reason
  std::chrono::nanoseconds timeout{};                    // Timeout

  [[nodiscard]] static DiscoveryError not_found(core::identity::Capability capability);
  [[nodiscard]] static DiscoveryError connection_failed(std::string address, std::string error);
  [[nodiscard]] static DiscoveryError unavailable(std::string reason);
  [[nodiscard]] static DiscoveryError timed_out(std::chrono::nanoseconds after);

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

std::ostream& operator<<(std::ostream& os, const DiscoveryError& e);

}  // namespace corvane::integration::discovery
