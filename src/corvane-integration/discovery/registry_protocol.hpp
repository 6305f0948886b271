#pragma once

// The family registry's wire protocol, as its client writes and reads it.
// Frames are a 4-byte big-endian payload length and at most 8 MiB of payload
// (frame_io.hpp); a payload is one message in the compact shape.
//
// Client to registry: variant 0, a request:
//   deadline (seconds u64, nanoseconds u32), trace id (16 raw bytes, least
//   significant first), span id (u64), sampling byte (0 sampled, 1 not),
//   request id (u64), the request (variant index, then its fields);
// or variant 1, a cancellation: trace id, span id, sampling byte, the id of
// the request to cancel.
//
// Registry to client: request id (u64), then variant 0 and the response
// (variant index, then a result: 0 and the value, or 1 and a RegistryError),
// or variant 1 and a failure of the registry's RPC layer (an I/O error kind
// number u32, then a detail text).

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/encoding/compact.hpp"
#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/expected.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"
#include "corvane-integration/discovery/discovered_ambrel.hpp"
#include "corvane-integration/rpc/envelope.hpp"

namespace corvane::integration::discovery {

// The service's version, the value every registration carries.
inline constexpr std::string_view kRegistryServiceVersion = "0.7.61";

// What the registry keeps per service instance; the field order is the wire
// order.
struct ServiceInfo {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> rpc_address;
  std::optional<std::string> rest_address;
  std::vector<std::string> capabilities;  // text forms: "signing", "custom:x"
  std::uint64_t last_seen = 0;            // whole seconds since the Unix epoch
  bool healthy = false;

  // The registration for `record` made at `now`: the service's version, the
  // capabilities' text forms, `now` in whole seconds (0 before the epoch).
  [[nodiscard]] static ServiceInfo from_ambrel(const DiscoveredAmbrel& record,
                                               std::chrono::system_clock::time_point now);

  // Back to a record: capability texts read with Capability::from_string
  // (empty ones skipped); last_seen is the epoch plus that many seconds,
  // clamped to the latest time the clock can hold.
  [[nodiscard]] DiscoveredAmbrel to_ambrel() const;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// The registry's refusal.
struct RegistryError {
  enum class Kind : std::uint8_t { NotFound, RegistrationFailed, Internal };
  Kind kind = Kind::Internal;
  std::string text;

  // "service not found: {}", "registration failed: {}", "internal error: {}".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

struct DiscoverServices {
  std::string capability;
  friend bool operator==(const DiscoverServices&, const DiscoverServices&) = default;
};
struct RegisterService {
  ServiceInfo info;
  friend bool operator==(const RegisterService&, const RegisterService&) = default;
};
struct UnregisterService {
  std::string id;
  friend bool operator==(const UnregisterService&, const UnregisterService&) = default;
};
struct RegistryHealth {
  friend bool operator==(const RegistryHealth&, const RegistryHealth&) = default;
};

// The four operations; the variant index is the wire index.
using RegistryRpcRequest = std::variant<DiscoverServices, RegisterService, UnregisterService, RegistryHealth>;

// Operation names as traces show them: "RegistryRpc.register_service"…
[[nodiscard]] std::string_view registry_operation_name(const RegistryRpcRequest& request);

template <class T>
using RegistryResult = tl::expected<T, RegistryError>;
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};
// Same indices as the requests.
using RegistryRpcResponse = std::variant<RegistryResult<std::vector<ServiceInfo>>, RegistryResult<std::string>,
                                         RegistryResult<Unit>, RegistryResult<bool>>;

// The envelope's pieces, shared with every peer contract.
using TraceContext = rpc::TraceContext;
using TransportFailure = rpc::TransportFailure;

struct ClientRequest {
  std::chrono::nanoseconds deadline{};  // time left until the request's deadline
  TraceContext trace;
  std::uint64_t request_id = 0;
  RegistryRpcRequest request;
  friend bool operator==(const ClientRequest&, const ClientRequest&) = default;
};
struct ClientCancel {
  TraceContext trace;
  std::uint64_t request_id = 0;
  friend bool operator==(const ClientCancel&, const ClientCancel&) = default;
};
using ClientMessage = std::variant<ClientRequest, ClientCancel>;

struct ServerMessage {
  std::uint64_t request_id = 0;
  std::variant<RegistryRpcResponse, TransportFailure> outcome;
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// The bytes of a request or response alone, as the envelope carries them.
[[nodiscard]] core::encoding::compact::Bytes encode_registry_request(const RegistryRpcRequest& request);
[[nodiscard]] core::encoding::Decoded<RegistryRpcRequest> decode_registry_request(std::span<const std::uint8_t> bytes);
[[nodiscard]] core::encoding::compact::Bytes encode_registry_response(const RegistryRpcResponse& response);
[[nodiscard]] core::encoding::Decoded<RegistryRpcResponse> decode_registry_response(
    std::span<const std::uint8_t> bytes);

[[nodiscard]] core::encoding::compact::Bytes encode_client_message(const ClientMessage& m);
[[nodiscard]] core::encoding::Decoded<ClientMessage> decode_client_message(std::span<const std::uint8_t> bytes);
[[nodiscard]] core::encoding::compact::Bytes encode_server_message(const ServerMessage& m);
[[nodiscard]] core::encoding::Decoded<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes);

// The registry's operations in wire order: a request and its response carry
// the same index.
inline constexpr std::array<std::string_view, 4> kRegistryOperations = {"DiscoverServices", "RegisterService",
                                                                        "UnregisterService", "Health"};

}  // namespace corvane::integration::discovery

template <>
struct corvane::core::encoding::Record<corvane::integration::discovery::ServiceInfo> {
  using S = corvane::integration::discovery::ServiceInfo;
  static constexpr std::string_view name = "ServiceInfo";
  static constexpr auto fields = std::make_tuple(
      field("id", &S::id), field("name", &S::name), field("version", &S::version),
      field("rpc_address", &S::rpc_address), field("rest_address", &S::rest_address),
      field("capabilities", &S::capabilities), field("last_seen", &S::last_seen), field("healthy", &S::healthy));
};

template <>
struct corvane::core::encoding::Record<corvane::integration::discovery::DiscoverServices> {
  using V = corvane::integration::discovery::DiscoverServices;
  static constexpr std::string_view name = "DiscoverServices";
  static constexpr std::string_view expecting = "struct variant RegistryRpcRequest::DiscoverServices";
  static constexpr auto fields = std::make_tuple(field("capability", &V::capability));
};

template <>
struct corvane::core::encoding::Record<corvane::integration::discovery::RegisterService> {
  using V = corvane::integration::discovery::RegisterService;
  static constexpr std::string_view name = "RegisterService";
  static constexpr std::string_view expecting = "struct variant RegistryRpcRequest::RegisterService";
  static constexpr auto fields = std::make_tuple(field("info", &V::info));
};

template <>
struct corvane::core::encoding::Record<corvane::integration::discovery::UnregisterService> {
  using V = corvane::integration::discovery::UnregisterService;
  static constexpr std::string_view name = "UnregisterService";
  static constexpr std::string_view expecting = "struct variant RegistryRpcRequest::UnregisterService";
  static constexpr auto fields = std::make_tuple(field("id", &V::id));
};

// Compact only: the kind's index, then the text.
template <>
struct corvane::core::encoding::UnitEnum<corvane::integration::discovery::RegistryError::Kind> {
  static constexpr std::string_view name = "RegistryError";
  static constexpr std::array<std::string_view, 3> names = {"NotFound", "RegistrationFailed", "Internal"};
};

template <>
struct corvane::core::encoding::Record<corvane::integration::discovery::RegistryError> {
  using V = corvane::integration::discovery::RegistryError;
  static constexpr std::string_view name = "RegistryError";
  static constexpr auto fields = std::make_tuple(field("kind", &V::kind), field("text", &V::text));
};

template <>
struct corvane::core::encoding::Record<corvane::integration::discovery::RegistryHealth> {
  static constexpr std::string_view name = "Health";
  static constexpr auto fields = std::make_tuple();
};

template <>
struct corvane::core::encoding::Record<corvane::integration::discovery::Unit> {
  static constexpr std::string_view name = "Unit";
  static constexpr auto fields = std::make_tuple();
};

// Compact only: the operation's index, then its fields.
template <>
struct corvane::core::encoding::Variant<corvane::integration::discovery::RegistryRpcRequest> {
  static constexpr std::string_view name = "RegistryRpcRequest";
  static constexpr auto names = corvane::integration::discovery::kRegistryOperations;
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = each_newtype<corvane::integration::discovery::RegistryRpcRequest>();
};
extern template struct corvane::core::encoding::VariantCodec<corvane::integration::discovery::RegistryRpcRequest>;

// Compact only: the operation's index, then its result (0 and the value, or
// 1 and the RegistryError).
template <>
struct corvane::core::encoding::Variant<corvane::integration::discovery::RegistryRpcResponse> {
  static constexpr std::string_view name = "RegistryRpcResponse";
  static constexpr auto names = corvane::integration::discovery::kRegistryOperations;
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = each_newtype<corvane::integration::discovery::RegistryRpcResponse>();
};
extern template struct corvane::core::encoding::VariantCodec<corvane::integration::discovery::RegistryRpcResponse>;
