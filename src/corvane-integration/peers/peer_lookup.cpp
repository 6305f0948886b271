/*
 * Asks discovery for one ambrel with the capability and passes it on only if it can be called over
 * RPC.
 */
#include "corvane-integration/peers/peer_lookup.hpp"

namespace corvane::integration::peers {

using errors::IntegrationError;

boost::asio::awaitable<tl::expected<discovery::DiscoveredAmbrel, IntegrationError>> find_peer(
    discovery::DiscoveryBackend discovery, core::identity::Capability capability) {
  auto lookup = discovery.find_one(std::move(capability));
  auto found = co_await std::move(lookup);
  if (!found) co_return tl::unexpected(IntegrationError::text(IntegrationError::Kind::Discovery, found.error().to_string()));
  // discover_and_connect dereferences rpc_address without testing it, so this check has to stay
  // ahead of the successful return.
  if (!found->rpc_address) co_return tl::unexpected(IntegrationError::no_rpc_address());
  co_return std::move(*found);
}

}  // namespace corvane::integration::peers
