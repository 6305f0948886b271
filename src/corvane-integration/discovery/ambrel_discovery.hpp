#pragma once

#include <concepts>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-core/identity/capability.hpp"
#include "corvane-integration/discovery/discovered_ambrel.hpp"
#include "corvane-integration/discovery/discovery_error.hpp"

namespace corvane::integration::discovery {

// The operations every discovery backend offers: local, registry, cached and
// the backend value that holds one of them. Each is asynchronous and its
// pending result owns what it needs (shared handles and a copy of the
// argument), so it may be awaited after the caller's borrow has ended.
//
//   announce(record)                 makes the record known; nothing or an error
//   find_by_capability(capability)   the records that offer it
//   find_one(capability)             one of them, or NotFound carrying the capability
//   health()                         whether the backend can serve
//
// The backend value forwards by its alternative, so no virtual dispatch is
// needed: this is a compile-time interface.
template <class D>
concept AmbrelDiscovery = requires(const D& d, DiscoveredAmbrel record, core::identity::Capability capability) {
  { d.announce(record) } -> std::same_as<boost::asio::awaitable<tl::expected<void, DiscoveryError>>>;
  {
    d.find_by_capability(capability)
  } -> std::same_as<boost::asio::awaitable<tl::expected<std::vector<DiscoveredAmbrel>, DiscoveryError>>>;
  { d.find_one(capability) } -> std::same_as<boost::asio::awaitable<tl::expected<DiscoveredAmbrel, DiscoveryError>>>;
  { d.health() } -> std::same_as<boost::asio::awaitable<bool>>;
};

}  // namespace corvane::integration::discovery
