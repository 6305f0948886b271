/*
 * Turns registry messages into compact bytes and back, and converts between ServiceInfo and the
 * DiscoveredAmbrel record. Encoding works from the inside out: the request or response becomes a
 * payload, which the rpc envelope functions then wrap. Decoding opens the envelope first, then
 * reads the payload through a Reader of its own: the operation index, the fields or result, and
 * last the finish check. A payload that cannot be read comes back as an error that names the type
 * being read, while a refusal by the registry is a normally decoded value.
 */
#include "corvane-integration/discovery/registry_protocol.hpp"

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/variant_codec.hpp"

namespace corvane::integration::discovery {

namespace enc = core::encoding;
using enc::Decoded;
using enc::compact::Bytes;

// The version is the service constant and last_seen comes from now; the record's own last_seen is
// not read.
ServiceInfo ServiceInfo::from_ambrel(const DiscoveredAmbrel& record, std::chrono::system_clock::time_point now) {
  ServiceInfo info;
  info.id = record.id;
  info.name = record.name;
  info.version = std::string(kRegistryServiceVersion);
  info.rpc_address = record.rpc_address;
  info.rest_address = record.rest_address;
  info.capabilities.reserve(record.capabilities.size());
  for (const auto& c : record.capabilities) info.capabilities.push_back(c.to_string());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The sign is tested before the cast, since a negative count would wrap to a huge unsigned one.
  // 1999 ms after the epoch gives 1; 5 s before it gives 0.
  info.last_seen = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  info.healthy = record.healthy;
  return info;
}

// The version has no place in the record and is dropped, so a round trip through ServiceInfo keeps
// neither it nor the fraction of a second in last_seen.
DiscoveredAmbrel ServiceInfo::to_ambrel() const {
  DiscoveredAmbrel a;
  a.id = id;
  a.name = name;
  a.rpc_address = rpc_address;
  a.rest_address = rest_address;
  a.healthy = healthy;
  for (const auto& text : capabilities) {
    // A text that from_string does not accept is left out without an error, so the record may hold
    // fewer capabilities than the registry sent.
    if (auto c = core::identity::Capability::from_string(text)) a.capabilities.push_back(std::move(*c));
  }
  using Clock = std::chrono::system_clock;
  const auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch()).count());
  // Clamping happens while the value is still unsigned. Without it a large count could turn
  // negative in the int64 cast or overflow when scaled to clock ticks. With a signed 64-bit
  // nanosecond clock the limit is 9223372036 seconds, and any larger last_seen becomes that.
  const std::uint64_t secs = last_seen < max_secs ? last_seen : max_secs;
  a.last_seen = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(static_cast<std::int64_t>(secs))));
  return a;
}

std::string RegistryError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "service not found: " + text;
    case Kind::RegistrationFailed: return "registration failed: " + text;
    // Leaves the switch for the return below it, so the function has a result on every path.
    case Kind::Internal: break;
  }
  return "internal error: " + text;
}

std::string_view registry_operation_name(const RegistryRpcRequest& request) {
  // The cases follow the order of the alternatives in RegistryRpcRequest; reordering the variant
  // means changing them too. Index 3 takes the default.
  switch (request.index()) {
    case 0: return "RegistryRpc.discover_services";
    case 1: return "RegistryRpc.register_service";
    case 2: return "RegistryRpc.unregister_service";
    default: return "RegistryRpc.health";
  }
}

Bytes encode_registry_request(const RegistryRpcRequest& request) { return enc::to_compact(request); }

namespace {

// A failed read names the type it was reading: "… (expected struct
// ServiceInfo)". The innermost named type wins; an outer one leaves the
// text as it is.
template <class T>
Decoded<T> expecting(Decoded<T> value, std::string_view type) {
  // Besides success, this passes through errors that already carry the marker. The search text
  // must match the wording added below, or nested readers would stack several suffixes onto one
  // message.
  if (value || value.error().message().find(" (expected ") != std::string::npos) return value;
  return enc::fail(value.error().message() + " (expected " + std::string(type) + ")");
}

constexpr std::string_view kRequestType = "enum RegistryRpcRequest";
constexpr std::string_view kResponseType = "enum RegistryRpcResponse";

// One request variant's fields, read by its record.
template <class V>
Decoded<RegistryRpcRequest> request_variant(enc::compact::Reader& r) {
  using C = enc::Codec<V>;
  // The variant's own expecting text labels the failure, for example "struct variant
  // RegistryRpcRequest::RegisterService", unless a reader further in has already named its type.
  auto v = expecting(C::decode(r), C::expecting());
  if (!v) return tl::unexpected(std::move(v.error()));
  return RegistryRpcRequest(std::move(*v));
}

// The result of one response variant: 0 and the value, or 1 and the
// registry's refusal.
template <class T>
Decoded<RegistryResult<T>> response_result(enc::compact::Reader& r, std::string_view value_type) {
  // Two layers of result meet here: the outer Decoded says whether the bytes could be read, the
  // inner RegistryResult what the registry answered.
  auto tag = expecting(r.variant_index(2), kResponseType);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  if (*tag == 1) {
    auto e = expecting(enc::Codec<RegistryError>::decode(r), "enum RegistryError");
    if (!e) return tl::unexpected(std::move(e.error()));
    // A refusal was read successfully, so it goes into the inner result and the outer one stays a
    // success. Callers have to check both.
    return RegistryResult<T>(tl::unexpect, std::move(*e));
  }
  auto v = expecting(enc::Codec<T>::decode(r), value_type);
  if (!v) return tl::unexpected(std::move(v.error()));
  return RegistryResult<T>(std::move(*v));
}

// The four result types differ, so the type T alone selects the alternative: a std::string result
// lands at index 1, a bool result at index 3.
template <class T>
Decoded<RegistryRpcResponse> response_variant(enc::compact::Reader& r, std::string_view value_type) {
  auto result = response_result<T>(r, value_type);
  if (!result) return tl::unexpected(std::move(result.error()));
  return RegistryRpcResponse(std::move(*result));
}

// Runs after the value has been read, because finish judges the reader's final position. An
// earlier error is returned as it is; a finish error replaces the decoded value.
template <class T>
Decoded<T> finished(enc::compact::Reader& r, Decoded<T> value, std::string_view type) {
  if (!value) return value;
  if (auto ok = r.finish(); !ok) return expecting(Decoded<T>(tl::unexpected(std::move(ok.error()))), type);
  return value;
}

}  // namespace

Decoded<RegistryRpcRequest> decode_registry_request(std::span<const std::uint8_t> bytes) {
  enc::compact::Reader r(bytes);
  // The bound is the number of operations, 4, which ties the accepted indices to
  // kRegistryOperations. A new operation needs an entry there, an alternative in both variants and
  // a case in both decoders.
  auto index = expecting(r.variant_index(static_cast<std::uint32_t>(kRegistryOperations.size())), kRequestType);
  if (!index) return tl::unexpected(std::move(index.error()));
  Decoded<RegistryRpcRequest> request = [&]() -> Decoded<RegistryRpcRequest> {
    switch (*index) {
      case 0: return request_variant<DiscoverServices>(r);
      case 1: return request_variant<RegisterService>(r);
      case 2: return request_variant<UnregisterService>(r);
      // Health has no fields, so nothing more is read before the finish check.
      default: return RegistryRpcRequest(RegistryHealth{});
    }
  }();
  return finished(r, std::move(request), kRequestType);
}

Bytes encode_registry_response(const RegistryRpcResponse& response) { return enc::to_compact(response); }

Decoded<RegistryRpcResponse> decode_registry_response(std::span<const std::uint8_t> bytes) {
  enc::compact::Reader r(bytes);
  auto index = expecting(r.variant_index(static_cast<std::uint32_t>(kRegistryOperations.size())), kResponseType);
  if (!index) return tl::unexpected(std::move(index.error()));
  Decoded<RegistryRpcResponse> response = [&]() -> Decoded<RegistryRpcResponse> {
    switch (*index) {
      // An unlabelled failure anywhere in the list is reported with the element type, while the
      // other operations fall back to the response enum's name.
      case 0: return response_variant<std::vector<ServiceInfo>>(r, "struct ServiceInfo");
      case 1: return response_variant<std::string>(r, kResponseType);
      case 2: return response_variant<Unit>(r, kResponseType);
      default: return response_variant<bool>(r, kResponseType);
    }
  }();
  return finished(r, std::move(response), kResponseType);
}

Bytes encode_client_message(const ClientMessage& m) {
  if (const auto* req = std::get_if<ClientRequest>(&m)) {
    return rpc::encode_request(rpc::RequestHeader{req->deadline, req->trace, req->request_id},
                               encode_registry_request(req->request));
  }
  const auto& cancel = std::get<ClientCancel>(m);
  return rpc::encode_cancel(rpc::CancelEnvelope{cancel.trace, cancel.request_id});
}

Decoded<ClientMessage> decode_client_message(std::span<const std::uint8_t> bytes) {
  auto envelope = rpc::decode_client_envelope(bytes);
  if (!envelope) return tl::unexpected(envelope.error());
  if (auto* req = std::get_if<rpc::RequestEnvelope>(&*envelope)) {
    // The payload is decoded as a complete message by itself, so its finish check covers only the
    // payload bytes and not the envelope around them.
    auto request = decode_registry_request(req->payload);
    if (!request) return tl::unexpected(request.error());
    return ClientMessage(
        ClientRequest{req->header.deadline, req->header.trace, req->header.request_id, std::move(*request)});
  }
  // Relies on the envelope being either a request or a cancellation; with a third kind, std::get
  // would throw here.
  const auto& cancel = std::get<rpc::CancelEnvelope>(*envelope);
  return ClientMessage(ClientCancel{cancel.trace, cancel.request_id});
}

Bytes encode_server_message(const ServerMessage& m) {
  // A RegistryError travels inside the response and so takes this branch; only a TransportFailure
  // is sent as a failure.
  if (const auto* response = std::get_if<RegistryRpcResponse>(&m.outcome)) {
    return rpc::encode_answer(m.request_id, encode_registry_response(*response));
  }
  return rpc::encode_failure(m.request_id, std::get<TransportFailure>(m.outcome));
}

Decoded<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes) {
  auto envelope = rpc::decode_server_envelope(bytes);
  if (!envelope) return tl::unexpected(envelope.error());
  ServerMessage m;
  // The id is copied for both outcomes, so a failure can be matched to its request just as an
  // answer can.
  m.request_id = envelope->request_id;
  if (auto* payload = std::get_if<rpc::Bytes>(&envelope->outcome)) {
    auto response = decode_registry_response(*payload);
    if (!response) return tl::unexpected(response.error());
    m.outcome = std::move(*response);
  } else {
    m.outcome = std::move(std::get<TransportFailure>(envelope->outcome));
  }
  return m;
}

}  // namespace corvane::integration::discovery

// The header declares both codecs as extern templates, so other sources do not instantiate them
// and depend on these two definitions to link.
template struct corvane::core::encoding::VariantCodec<corvane::integration::discovery::RegistryRpcRequest>;
template struct corvane::core::encoding::VariantCodec<corvane::integration::discovery::RegistryRpcResponse>;
