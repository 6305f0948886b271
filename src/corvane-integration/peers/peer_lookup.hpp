#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-core/identity/capability.hpp"
#include "corvane-integration/discovery/discovery_backend.hpp"
#include "corvane-integration/errors/integration_error.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-integration/peers/peer_settings.hpp"

namespace corvane::integration::peers {

// One ambrel offering `capability` that has a typed RPC address. A failed
// lookup is Discovery with the discovery error's text; an ambrel without an
// RPC address is NoRpcAddress.
boost::asio::awaitable<tl::expected<discovery::DiscoveredAmbrel, errors::IntegrationError>> find_peer(
    discovery::DiscoveryBackend discovery, core::identity::Capability capability);

// The debug events around a component's lookup of its peer, logged under
// `target`: `discovering` before it (none when empty) and `found`, with the
// ambrel's id, after it.
struct LookupEvents {
  std::string_view target;
  std::string_view discovering;
  std::string_view found;
};

// Finds the ambrel offering `capability` and connects a `Client` to it.
template <class Client>
boost::asio::awaitable<tl::expected<Client, errors::IntegrationError>> discover_and_connect(
    discovery::DiscoveryBackend discovery, core::identity::Capability capability, PeerSettings settings,
    LookupEvents events) {
  if (!events.discovering.empty()) log::event(core::trace::Level::debug, events.target, events.discovering);
  auto lookup = find_peer(std::move(discovery), std::move(capability));
  auto found = co_await std::move(lookup);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  log::event(core::trace::Level::debug, events.target, events.found, {{"ambrel", found->id}});
  auto connecting = Client::connect(*found->rpc_address, std::move(settings));
  co_return co_await std::move(connecting);
}

}  // namespace corvane::integration::peers
