#pragma once

// Calls to peers: one JSON-RPC request line out, one answer line in, over a
// connection opened for the call and closed after it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-core/identity/transport_endpoint.hpp"

namespace corvane::service::transport {

// An I/O failure of a peer call: its kind and its text.
struct IoError {
  enum class Kind { InvalidInput, Unsupported, WriteZero, TimedOut, UnexpectedEof, InvalidData, Other, System };
  Kind kind = Kind::Other;
  std::string text;

  [[nodiscard]] std::string to_string() const { return text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The longest answer line read from a peer; a longer one is invalid data.
inline constexpr std::size_t kMaxAnswerLine = 8 * 1024 * 1024;

// The endpoint named by CAPABILITY_{NAME}_ENDPOINT, NAME being the capability
// upper-cased (full Unicode mapping) with "-" made "_"; nothing when the
// variable is unset or not endpoint JSON.
[[nodiscard]] std::optional<core::identity::TransportEndpoint> resolve_capability_endpoint(
    std::string_view capability);
[[nodiscard]] std::optional<core::identity::TransportEndpoint> resolve_capability_endpoint_with(
    std::string_view capability, const core::identity::EnvLookup& lookup);

// The time limits of one peer call.
struct CallLimits {
  // Connecting and writing the request, together: "JSON-RPC connect
  // timeout" or "JSON-RPC write timeout" when it passes.
  std::chrono::steady_clock::duration connect_and_write = std::chrono::seconds(5);
  // The answer line, counted from the end of the write: "JSON-RPC response
  // timeout" when it passes.
  std::chrono::steady_clock::duration answer = std::chrono::seconds(5);
};

// Writes `request` as one compact JSON line (keys in ascending order), then
// reads one answer line within `answer_limit` (counted from the end of the
// write) and returns it parsed. Connecting and writing have no limit of their
// own: callers bound the whole call where they must. A Tcp endpoint is
// reached over TCP, a Uds endpoint over a local stream socket; MeshRelay is
// unsupported.
boost::asio::awaitable<tl::expected<nlohmann::json, IoError>> send_jsonrpc(core::identity::TransportEndpoint endpoint,
                                                                           nlohmann::json request,
                                                                           std::chrono::steady_clock::duration answer_limit);
// The same with connecting and writing bounded too.
boost::asio::awaitable<tl::expected<nlohmann::json, IoError>> send_jsonrpc(core::identity::TransportEndpoint endpoint,
                                                                           nlohmann::json request, CallLimits limits);

// "health.liveness" with a 3-second answer limit; alive when the answer is
// an object with a "result" member (of any value).
boost::asio::awaitable<tl::expected<void, IoError>> try_liveness_probe(core::identity::TransportEndpoint endpoint);

// The probe under an overall limit covering connect, write and read.
enum class ProbeOutcome { Alive, Failed, Elapsed };
struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::Elapsed;
  std::optional<IoError> error;  // Failed only
};
boost::asio::awaitable<ProbeResult> liveness_within(core::identity::TransportEndpoint endpoint,
                                                    std::chrono::steady_clock::duration limit = std::chrono::seconds(3));

}  // namespace corvane::service::transport
