#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-core/identity/capability.hpp"
#include "corvane-integration/discovery/discovery_backend.hpp"
#include "corvane-integration/errors/integration_error.hpp"

namespace corvane::integration::peers {

// One ambrel offering `capability` that has a typed RPC address. A failed
// lookup is Discovery with the discovery error's text; an ambrel without an
// RPC address is NoRpcAddress.
boost::asio::awaitable<tl::expected<discovery::DiscoveredAmbrel, errors::IntegrationError>> find_peer(
    discovery::DiscoveryBackend discovery, core::identity::Capability capability);

}  // namespace corvane::integration::peers
