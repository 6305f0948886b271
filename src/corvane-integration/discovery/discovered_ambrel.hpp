#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/identity/capability.hpp"

namespace corvane::integration::discovery {

// One service instance as discovery knows it. A plain value: copied when
// stored, owned by whoever holds it.
struct DiscoveredAmbrel {
  std::string id;  // the key of every local registry
  std::string name;
  std::vector<core::identity::Capability> capabilities;  // in the order given
  std::optional<std::string> rpc_address;                // "host:port"
  std::optional<std::string> rest_address;               // "host:port"
  std::chrono::system_clock::time_point last_seen{};
  bool healthy = true;

  // Whether any listed capability equals `capability` (named kinds by kind,
  // custom ones by name, byte for byte).
  [[nodiscard]] bool offers(const core::identity::Capability& capability) const;

  friend bool operator==(const DiscoveredAmbrel&, const DiscoveredAmbrel&) = default;
};

}  // namespace corvane::integration::discovery
