/*
 * Keeps records in a hash map shared by all copies of the handle. The private helpers do the
 * locking and copying, and the public operations wrap them in coroutines that finish without
 * suspending on anything. Results are copies, so callers hold nothing that a later announcement
 * could change.
 */
#include "corvane-integration/discovery/local_discovery.hpp"

#include <algorithm>
#include <mutex>

namespace corvane::integration::discovery {

LocalDiscovery::LocalDiscovery() : registry_(std::make_shared<Registry>()) {}

// Const because only the shared registry changes, not the handle.
void LocalDiscovery::store(DiscoveredAmbrel record) const {
  std::unique_lock lock(registry_->mutex);
  // A copy, since the record moved into the map must keep its own id.
  auto key = record.id;
  registry_->by_id.insert_or_assign(std::move(key), std::move(record));
}

std::vector<DiscoveredAmbrel> LocalDiscovery::offering(const core::identity::Capability& capability) const {
  std::vector<DiscoveredAmbrel> out;
  {
    std::shared_lock lock(registry_->mutex);
    for (const auto& [id, record] : registry_->by_id) {
      if (record.offers(capability)) out.push_back(record);
    }
  }
  // The hash map has no useful order, so sorting makes the result repeatable. It works on the
  // copies after the lock is released, so writers don't wait for it.
  std::ranges::sort(out, {}, &DiscoveredAmbrel::id);
  return out;
}

std::vector<DiscoveredAmbrel> LocalDiscovery::snapshot() const {
  std::vector<DiscoveredAmbrel> out;
  {
    std::shared_lock lock(registry_->mutex);
    out.reserve(registry_->by_id.size());
    for (const auto& [id, record] : registry_->by_id) out.push_back(record);
  }
  std::ranges::sort(out, {}, &DiscoveredAmbrel::id);
  return out;
}

std::size_t LocalDiscovery::size() const {
  std::shared_lock lock(registry_->mutex);
  return registry_->by_id.size();
}

// The coroutines take the handle by value so that the pending operation owns
// its share of the registry, whatever happens to the caller's handle.
DiscoveryResult<void> LocalDiscovery::announce(DiscoveredAmbrel record) const {
  return [](LocalDiscovery self, DiscoveredAmbrel r) -> DiscoveryResult<void> {
    // An Asio awaitable starts only when awaited, so nothing is stored before that.
    self.store(std::move(r));
    co_return tl::expected<void, DiscoveryError>{};
  }(*this, std::move(record));
}

DiscoveryResult<std::vector<DiscoveredAmbrel>> LocalDiscovery::find_by_capability(
    core::identity::Capability capability) const {
  return [](LocalDiscovery self, core::identity::Capability c) -> DiscoveryResult<std::vector<DiscoveredAmbrel>> {
    co_return self.offering(c);
  }(*this, std::move(capability));
}

DiscoveryResult<DiscoveredAmbrel> LocalDiscovery::find_one(core::identity::Capability capability) const {
  return [](LocalDiscovery self, core::identity::Capability c) -> DiscoveryResult<DiscoveredAmbrel> {
    // The list is sorted, so of matching ids "b" and "a" the record "a" is returned.
    auto found = self.offering(c);
    if (found.empty()) co_return tl::unexpected(DiscoveryError::not_found(std::move(c)));
    co_return std::move(found.front());
  }(*this, std::move(capability));
}

boost::asio::awaitable<bool> LocalDiscovery::health() const { co_return true; }

}  // namespace corvane::integration::discovery
