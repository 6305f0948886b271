#pragma once

// Start-up's first step: the service's self-knowledge, its store, its
// default agent identity and the application state, then one announcement
// of its capabilities to discovery when it has any.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-core/identity/self_knowledge.hpp"
#include "corvane-integration/discovery/registry_discovery.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/app/store_factory.hpp"

namespace corvane::service::bootstrap {

struct BootstrapConfig {
  app::StorageConfig storage;  // backend name ("" means "memory") and database path
};

// Start-up's environment beyond the configuration.
struct BootstrapOptions {
  // The listeners to be started, by name and IP: the gate's default mode
  // depends on them.
  std::vector<gate::GatedListener> gated_listeners;
  // Opens the persistent store; empty when this build has none.
  app::BraidStoreFactory::Opener oskel_opener;
  // Where the store's work runs; none: the persistent store's runs on the
  // bootstrap's own executor, the in-memory store's inline.
  std::optional<boost::asio::any_io_executor> blocking_pool;
  integration::discovery::RegistrySettings registry;
  // The most one stored braid's decoded form may hold (a share of the
  // memory budget); none: the default budget's share.
  std::optional<std::size_t> stored_limit;
  // Called once the store is open and the state built, before the
  // announcement (a run catches its stop signals from here on). When what
  // it answers completes before the announcement has ended (a stop asked
  // for meanwhile), the announcement is given up and the bootstrap ends
  // without it. None: the announcement runs to its end.
  std::function<boost::asio::awaitable<void>()> store_open;
};

struct BootstrapError {
  enum class Kind { SelfKnowledge, StorageInitialization, CapabilityDiscovery };
  Kind kind = Kind::StorageInitialization;
  std::string text;  // the carried error's display text

  // "Self-knowledge error: {}", "Storage initialization error: {}",
  // "Capability discovery error: {}".
  [[nodiscard]] std::string to_string() const;
};

struct Bootstrapped {
  core::identity::SelfKnowledge self;
  app::AppState state;
  core::agents::Did agent;  // "did:ambrel:{instance id}"
};

// Over the process environment.
boost::asio::awaitable<tl::expected<Bootstrapped, BootstrapError>> infant_bootstrap_with_config(
    BootstrapConfig config, BootstrapOptions options);

// The self-knowledge and the state's settings are read through `lookup`;
// the discovery and advertise variables from the process environment.
boost::asio::awaitable<tl::expected<Bootstrapped, BootstrapError>> infant_bootstrap_with_config_and_reader(
    BootstrapConfig config, core::identity::EnvLookup lookup, BootstrapOptions options);

// Announces the service once when its self-knowledge lists capabilities;
// logs the outcome and never fails.
boost::asio::awaitable<void> announce_capabilities(const core::identity::SelfKnowledge& self,
                                                   integration::discovery::RegistrySettings registry = {});

// "{host}:{port}" for a port other than 0: AMBREL_ADVERTISE_ADDRESS as it
// stands, else the trimmed content of /etc/hostname when not empty, else
// "localhost".
[[nodiscard]] std::optional<std::string> advertise_address(std::uint16_t port);
[[nodiscard]] std::optional<std::string> advertise_address_with(std::uint16_t port,
                                                                const core::identity::EnvLookup& lookup,
                                                                const std::string& hostname_file);

// A capability list as the log shows it: [Signing, Custom("x")].
[[nodiscard]] std::string capabilities_debug(const std::vector<core::identity::Capability>& capabilities);

}  // namespace corvane::service::bootstrap
