#pragma once

// The one-shot announcement of this service to the family's orchestrator
// ("ambrel.announce" over the client transport).

#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-core/identity/transport_endpoint.hpp"
#include "corvane-service/transport/client_transport.hpp"

namespace corvane::service::transport {

// The orchestrator's endpoint: WENDRAKE_API_ENDPOINT (endpoint JSON), else
// the socket WENDRAKE_API_SOCKET names, else "wendrake-api-{family}.sock"
// (family: TESSMARK_FAMILY_ID, ORBISK_FAMILY_ID or "Tessmark") in
// ORBISK_SOCKET_DIR, XDG_RUNTIME_DIR/orbisk or {temp_dir}/orbisk. A socket
// found on disk is used only when its directory belongs to this user and
// others cannot write to it: elsewhere another user could plant it.
[[nodiscard]] std::optional<core::identity::TransportEndpoint> resolve_wendrake_api_endpoint();
[[nodiscard]] std::optional<core::identity::TransportEndpoint> resolve_wendrake_api_endpoint_with(
    const core::identity::EnvLookup& lookup);

// The "ambrel.announce" request for `own` (the TCP JSON-RPC listener's
// endpoint) and `version`.
[[nodiscard]] nlohmann::json build_announce_payload(const core::identity::TransportEndpoint& own,
                                                    std::string_view version);

// Resolves, sends with a 5-second limit for connecting and writing and
// another for the answer, and logs the outcome: info when the answer has a
// "result", warn when it has only an "error", debug when the call failed,
// nothing otherwise.
boost::asio::awaitable<void> announce_to_wendrake_api(core::identity::TransportEndpoint own, std::string version);
// The same over `lookup` and with the given limits.
boost::asio::awaitable<void> announce_to_wendrake_api_with(core::identity::TransportEndpoint own, std::string version,
                                                           core::identity::EnvLookup lookup, CallLimits limits);

// Waits 100 ms, then announces; detached: nothing waits for it.
void spawn_announcement(const boost::asio::any_io_executor& executor, core::identity::TransportEndpoint own);

}  // namespace corvane::service::transport
