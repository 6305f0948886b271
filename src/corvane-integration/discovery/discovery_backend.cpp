/*
 * Puts one set of operations over the local, registry and cached kinds of discovery, and chooses
 * between local and registry at start-up. A call on the variant wrapper goes to the alternative it
 * holds; the cached kind then answers from its map or asks its inner backend, which may itself be
 * cached. Lookups fill the shared map under its lock, while announcements and health checks bypass
 * it. No lock is held across a suspension.
 */
#include "corvane-integration/discovery/discovery_backend.hpp"

#include <mutex>

#include "corvane-integration/log/event.hpp"

namespace corvane::integration::discovery {

namespace {
constexpr std::string_view kTarget = "corvane_integration::discovery";
}

CachedDiscovery::CachedDiscovery(std::shared_ptr<const DiscoveryBackend> inner, std::chrono::steady_clock::duration ttl)
    : inner_(std::move(inner)), cache_(std::make_shared<Cache>()), ttl_(ttl) {}

std::size_t CachedDiscovery::cached_entries() const {
  std::shared_lock lock(cache_->mutex);
  return cache_->by_capability.size();
}

// An answer already remembered stays as it was after an announcement, so the new record shows in
// that lookup only once the entry has expired.
DiscoveryResult<void> CachedDiscovery::announce(DiscoveredAmbrel record) const {
  // The leaf walk: past every cached layer, to the first local or registry
  // backend. No cache on the way is read or changed.
  std::shared_ptr<const DiscoveryBackend> leaf = inner_;
  while (const auto* cached = std::get_if<CachedDiscovery>(&leaf->value())) leaf = cached->inner();
  return [](std::shared_ptr<const DiscoveryBackend> target, DiscoveredAmbrel r) -> DiscoveryResult<void> {
    co_return co_await target->announce(std::move(r));
  }(std::move(leaf), std::move(record));
}

// With a ttl of 5 s, an answer fetched at second 10 is served until just before second 15; a ttl
// of zero sends every lookup to the inner backend. An expired entry stays in the map, and in the
// count of entries, until a later successful fetch replaces it.
DiscoveryResult<std::vector<DiscoveredAmbrel>> CachedDiscovery::find_by_capability(
    core::identity::Capability capability) const {
  return [](CachedDiscovery self, core::identity::Capability c) -> DiscoveryResult<std::vector<DiscoveredAmbrel>> {
    // Taken before `c` is moved into the inner lookup, because the key is needed again to store
    // the answer.
    const std::string key = c.to_string();
    // Read before the fetch, so the time the fetch takes counts towards the entry's age.
    const auto now = std::chrono::steady_clock::now();
    {
      // The scope ends the shared lock before the co_await below. Tasks that miss together
      // therefore each ask the inner backend.
      std::shared_lock lock(self.cache_->mutex);
      auto it = self.cache_->by_capability.find(key);
      if (it != self.cache_->by_capability.end() && now - it->second.fetched_at < self.ttl_) {
        co_return it->second.records;
      }
    }
    auto fresh = co_await self.inner_->find_by_capability(std::move(c));
    // An error is passed on and not remembered, so the next lookup tries again. An empty list is a
    // success and is remembered.
    if (!fresh) co_return fresh;
    {
      std::unique_lock lock(self.cache_->mutex);
      self.cache_->by_capability.insert_or_assign(key, Entry{now, *fresh});
    }
    co_return fresh;
  }(*this, std::move(capability));
}

DiscoveryResult<DiscoveredAmbrel> CachedDiscovery::find_one(core::identity::Capability capability) const {
  return [](CachedDiscovery self, core::identity::Capability c) -> DiscoveryResult<DiscoveredAmbrel> {
    // Goes through the cached lookup, so both kinds of query share one entry; `c` is copied
    // because the NotFound error may need it.
    auto found = co_await self.find_by_capability(c);
    if (!found) co_return tl::unexpected(std::move(found.error()));
    if (found->empty()) co_return tl::unexpected(DiscoveryError::not_found(std::move(c)));
    co_return std::move(found->front());
  }(*this, std::move(capability));
}

boost::asio::awaitable<bool> CachedDiscovery::health() const { return inner_->health(); }

DiscoveryResult<void> DiscoveryBackend::announce(DiscoveredAmbrel record) const {
  // Just one alternative is visited, so the argument is moved once. std::visit needs the same
  // return type from each of them.
  return std::visit([&](const auto& b) { return b.announce(std::move(record)); }, value_);
}

DiscoveryResult<std::vector<DiscoveredAmbrel>> DiscoveryBackend::find_by_capability(
    core::identity::Capability capability) const {
  return std::visit([&](const auto& b) { return b.find_by_capability(std::move(capability)); }, value_);
}

DiscoveryResult<DiscoveredAmbrel> DiscoveryBackend::find_one(core::identity::Capability capability) const {
  return std::visit([&](const auto& b) { return b.find_one(std::move(capability)); }, value_);
}

boost::asio::awaitable<bool> DiscoveryBackend::health() const {
  return std::visit([](const auto& b) { return b.health(); }, value_);
}

boost::asio::awaitable<DiscoveryBackend> create_discovery_with_reader(core::identity::EnvLookup lookup,
                                                                      RegistrySettings settings) {
  // Any error, be it no address or a failed connection, leads to the local registry below and
  // survives only as text in the log.
  auto registry = co_await RegistryDiscovery::from_reader(std::move(lookup), settings);
  if (registry) {
    log::event(core::trace::Level::info, kTarget,
               "Using network discovery service (universal adapter) for ambrel coordination");
    co_return DiscoveryBackend(std::move(*registry));
  }
  log::event(core::trace::Level::info, kTarget,
             "Using local discovery for single-node deployment (network discovery unavailable: " +
                 registry.error().to_string() + ")");
  co_return DiscoveryBackend(LocalDiscovery());
}

boost::asio::awaitable<DiscoveryBackend> create_discovery() {
  return create_discovery_with_reader(core::identity::process_env());
}

}  // namespace corvane::integration::discovery
