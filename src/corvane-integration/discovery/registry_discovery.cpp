/*
 * Turns discovery operations into registry requests and their answers back into records. Every
 * call has two layers of outcome: the outer one says whether a usable response came, the inner one
 * whether the registry accepted the request. For announcements and lookups an outer failure leads
 * to the local fallback, while an inner refusal is reported to the caller. Health has no fallback
 * and turns either failure into false.
 */
#include "corvane-integration/discovery/registry_discovery.hpp"

#include <algorithm>

#include "corvane-integration/discovery/registry_client.hpp"
#include "corvane-integration/log/event.hpp"

namespace corvane::integration::discovery {

namespace {
constexpr std::string_view kTarget = "corvane_integration::discovery::registry";
constexpr std::string_view kNoAddress =
    "No discovery address found. Set DISCOVERY_ADDRESS or UNIVERSAL_ADAPTER_ADDRESS environment variable";
}  // namespace

// The fallback starts as a new, empty registry for each object built here; only copies of that
// object share it.
RegistryDiscovery::RegistryDiscovery(std::shared_ptr<RegistryRpcClient> client, RegistrySettings settings)
    : client_(std::move(client)), settings_(settings) {}

DiscoveryResult<RegistryDiscovery> RegistryDiscovery::from_reader(core::identity::EnvLookup lookup,
                                                                  RegistrySettings settings) {
  std::optional<std::string> address;
  // The order is the precedence: the loop stops at the first name that yields a value.
  for (std::string_view name : {"DISCOVERY_ADDRESS", "UNIVERSAL_ADAPTER_ADDRESS", "DISCOVERY_BOOTSTRAP"}) {
    address = core::identity::lookup_utf8(lookup, name);
    if (address) break;
  }
  if (!address) co_return tl::unexpected(DiscoveryError::unavailable(std::string(kNoAddress)));
  // The address is copied, not moved, because the error below names it. There is one attempt; a
  // failure doesn't go on to the next variable.
  auto client = co_await RegistryRpcClient::connect(*address, settings.connect_limit);
  if (!client) co_return tl::unexpected(DiscoveryError::connection_failed(*address, client.error()));
  co_return RegistryDiscovery(std::move(*client), settings);
}

DiscoveryResult<void> RegistryDiscovery::announce(DiscoveredAmbrel record) const {
  return [](RegistryDiscovery self, DiscoveredAmbrel r) -> DiscoveryResult<void> {
    // Built from `r` without moving it, as the fallback may still need the whole record.
    auto info = ServiceInfo::from_ambrel(r, std::chrono::system_clock::now());
    auto outcome = co_await self.client_->register_service(std::move(info), self.settings_.call_deadline);
    if (outcome) {
      if (!*outcome) co_return tl::unexpected(DiscoveryError::unavailable(outcome->error().to_string()));
      co_return tl::expected<void, DiscoveryError>{};
    }
    // Reached on any RPC failure, including a passed deadline or a response of the wrong variant,
    // which register_service reports as one.
    auto local = co_await self.fallback_.announce(std::move(r));
    if (!local) co_return local;
    log::event(core::trace::Level::warn, kTarget, "Registry unavailable, registered locally: " + outcome.error().text);
    co_return tl::expected<void, DiscoveryError>{};
  }(*this, std::move(record));
}

DiscoveryResult<std::vector<DiscoveredAmbrel>> RegistryDiscovery::find_by_capability(
    core::identity::Capability capability) const {
  return [](RegistryDiscovery self,
            core::identity::Capability c) -> DiscoveryResult<std::vector<DiscoveredAmbrel>> {
    RegistryRpcRequest request = DiscoverServices{c.to_string()};
    auto response = co_await self.client_->call(std::move(request), self.settings_.call_deadline);
    // Index 0 is the variant that carries a service list; any other is treated like no response.
    // Fallback records are consulted only here and are not merged into a registry answer.
    if (!response || response->index() != 0) co_return co_await self.fallback_.find_by_capability(std::move(c));
    auto& result = std::get<0>(*response);
    if (!result) co_return tl::unexpected(DiscoveryError::unavailable(result.error().to_string()));
    std::vector<DiscoveredAmbrel> out;
    for (const auto& info : *result) {
      auto a = info.to_ambrel();
      // Keeps only records that offer the capability after conversion, whatever the registry
      // listed. Their order is the registry's, not by id.
      if (a.offers(c)) out.push_back(std::move(a));
    }
    co_return out;
  }(*this, std::move(capability));
}

DiscoveryResult<DiscoveredAmbrel> RegistryDiscovery::find_one(core::identity::Capability capability) const {
  return [](RegistryDiscovery self, core::identity::Capability c) -> DiscoveryResult<DiscoveredAmbrel> {
    // The front element is thus the registry's first match, or the lowest id when the fallback
    // answered.
    auto found = co_await self.find_by_capability(c);
    if (!found) co_return tl::unexpected(std::move(found.error()));
    if (found->empty()) co_return tl::unexpected(DiscoveryError::not_found(std::move(c)));
    co_return std::move(found->front());
  }(*this, std::move(capability));
}

boost::asio::awaitable<bool> RegistryDiscovery::health() const {
  return [](RegistryDiscovery self) -> boost::asio::awaitable<bool> {
    RegistryRpcRequest request = RegistryHealth{};
    auto response = co_await self.client_->call(std::move(request), self.settings_.call_deadline);
    if (!response || response->index() != 3) co_return false;
    const auto& result = std::get<3>(*response);
    // True only if the registry accepted the request and the value it sent is true.
    co_return result && *result;
  }(*this);
}

}  // namespace corvane::integration::discovery
