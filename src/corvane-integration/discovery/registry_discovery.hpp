#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-integration/discovery/local_discovery.hpp"

namespace corvane::integration::discovery {

class RegistryRpcClient;

// Time limits of the registry client.
struct RegistrySettings {
  // Opening the connection: without a limit an address that drops packets
  // would hold the start until the system gives up.
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(5);
  // Every request's deadline, taken when the call is made.
  std::chrono::steady_clock::duration call_deadline = std::chrono::seconds(10);
};

// Discovery through the family's registry, with a local registry of its own
// that takes the records the registry could not be reached for. Copies share
// the client and the fallback.
class RegistryDiscovery {
 public:
  RegistryDiscovery(std::shared_ptr<RegistryRpcClient> client, RegistrySettings settings);

  // The first of DISCOVERY_ADDRESS, UNIVERSAL_ADAPTER_ADDRESS and
  // DISCOVERY_BOOTSTRAP that is set (an empty value counts) is the registry's
  // "host:port"; connects to it. Unavailable when none is set,
  // ConnectionFailed when the connection cannot be opened in time.
  static DiscoveryResult<RegistryDiscovery> from_reader(core::identity::EnvLookup lookup,
                                                        RegistrySettings settings = {});

  // Registers the record. A refusal of the registry fails with Unavailable
  // and its text; a failure to reach it stores the record in the fallback
  // registry, logs a warning and succeeds.
  DiscoveryResult<void> announce(DiscoveredAmbrel record) const;
  // Asks the registry; when it cannot be reached, the fallback registry.
  DiscoveryResult<std::vector<DiscoveredAmbrel>> find_by_capability(core::identity::Capability capability) const;
  DiscoveryResult<DiscoveredAmbrel> find_one(core::identity::Capability capability) const;
  // The registry's own answer; false when it cannot be reached or refuses.
  boost::asio::awaitable<bool> health() const;

  [[nodiscard]] const LocalDiscovery& fallback() const { return fallback_; }
  [[nodiscard]] const std::shared_ptr<RegistryRpcClient>& client() const { return client_; }
  [[nodiscard]] const RegistrySettings& settings() const { return settings_; }

 private:
  std::shared_ptr<RegistryRpcClient> client_;
  LocalDiscovery fallback_;
  RegistrySettings settings_;
};

}  // namespace corvane::integration::discovery
