#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "corvane-integration/discovery/ambrel_discovery.hpp"
#include "corvane-integration/discovery/local_discovery.hpp"
#include "corvane-integration/discovery/registry_discovery.hpp"

namespace corvane::integration::discovery {

class DiscoveryBackend;

// Lookups through another backend, remembered per capability for `ttl`.
// Announcements pass through to the first backend down the chain that is not
// itself cached, and touch no cache. Copies share the inner backend and the
// cache.
class CachedDiscovery {
 public:
  CachedDiscovery(std::shared_ptr<const DiscoveryBackend> inner, std::chrono::steady_clock::duration ttl);

  DiscoveryResult<void> announce(DiscoveredAmbrel record) const;
  DiscoveryResult<std::vector<DiscoveredAmbrel>> find_by_capability(core::identity::Capability capability) const;
  DiscoveryResult<DiscoveredAmbrel> find_one(core::identity::Capability capability) const;
  boost::asio::awaitable<bool> health() const;

  [[nodiscard]] const std::shared_ptr<const DiscoveryBackend>& inner() const { return inner_; }
  [[nodiscard]] std::chrono::steady_clock::duration ttl() const { return ttl_; }
  // How many capabilities have an answer remembered.
  [[nodiscard]] std::size_t cached_entries() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point fetched_at;
    std::vector<DiscoveredAmbrel> records;
  };
  struct Cache {
    mutable std::shared_mutex mutex;
    std::map<std::string, Entry> by_capability;  // key: the capability's text form; guarded by mutex
  };
  std::shared_ptr<const DiscoveryBackend> inner_;
  std::shared_ptr<Cache> cache_;
  std::chrono::steady_clock::duration ttl_;
};

// The discovery value start-up chooses: local, registry or cached. Every
// alternative is a set of shared handles, cheap to copy; each operation's
// pending result owns copies of them and of its argument.
class DiscoveryBackend {
 public:
  using Alternative = std::variant<LocalDiscovery, RegistryDiscovery, CachedDiscovery>;

  DiscoveryBackend(LocalDiscovery local) : value_(std::move(local)) {}             // NOLINT: implicit by design
  DiscoveryBackend(RegistryDiscovery registry) : value_(std::move(registry)) {}    // NOLINT
  DiscoveryBackend(CachedDiscovery cached) : value_(std::move(cached)) {}          // NOLINT

  DiscoveryResult<void> announce(DiscoveredAmbrel record) const;
  DiscoveryResult<std::vector<DiscoveredAmbrel>> find_by_capability(core::identity::Capability capability) const;
  DiscoveryResult<DiscoveredAmbrel> find_one(core::identity::Capability capability) const;
  boost::asio::awaitable<bool> health() const;

  [[nodiscard]] const Alternative& value() const { return value_; }
  [[nodiscard]] bool is_local() const { return value_.index() == 0; }
  [[nodiscard]] bool is_registry() const { return value_.index() == 1; }
  [[nodiscard]] bool is_cached() const { return value_.index() == 2; }

 private:
  Alternative value_;
};

static_assert(AmbrelDiscovery<LocalDiscovery>);
static_assert(AmbrelDiscovery<RegistryDiscovery>);
static_assert(AmbrelDiscovery<CachedDiscovery>);
static_assert(AmbrelDiscovery<DiscoveryBackend>);

// Registry discovery when a discovery address variable is set and its
// registry can be connected, local discovery otherwise; logs its choice.
// Never fails.
boost::asio::awaitable<DiscoveryBackend> create_discovery_with_reader(core::identity::EnvLookup lookup,
                                                                      RegistrySettings settings = {});
// The same over the process environment.
boost::asio::awaitable<DiscoveryBackend> create_discovery();

}  // namespace corvane::integration::discovery
