#include "corvane-integration/discovery/registry_protocol.hpp"

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/variant_codec.hpp"

namespace corvane::integration::discovery {

namespace enc = core::encoding;
using enc::Decoded;
using enc::compact::Bytes;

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
  info.last_seen = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  info.healthy = record.healthy;
  return info;
}

DiscoveredAmbrel ServiceInfo::to_ambrel() const {
  DiscoveredAmbrel a;
  a.id = id;
  a.name = name;
  a.rpc_address = rpc_address;
  a.rest_address = rest_address;
  a.healthy = healthy;
  for (const auto& text : capabilities) {
    if (auto c = core::identity::Capability::from_string(text)) a.capabilities.push_back(std::move(*c));
  }
  using Clock = std::chrono::system_clock;
  const auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch()).count());
  const std::uint64_t secs = last_seen < max_secs ? last_seen : max_secs;
  a.last_seen = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(static_cast<std::int64_t>(secs))));
  return a;
}

std::string RegistryError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "service not found: " + text;
    case Kind::RegistrationFailed: return "registration failed: " + text;
    case Kind::Internal: break;
  }
  return "internal error: " + text;
}

std::string_view registry_operation_name(const RegistryRpcRequest& request) {
  switch (request.index()) {
    case 0: return "RegistryRpc.discover_services";
    case 1: return "RegistryRpc.register_service";
    case 2: return "RegistryRpc.unregister_service";
    default: return "RegistryRpc.health";
  }
}

Bytes encode_registry_request(const RegistryRpcRequest& request) { return enc::to_compact(request); }

Decoded<RegistryRpcRequest> decode_registry_request(std::span<const std::uint8_t> bytes) {
  return enc::from_compact<RegistryRpcRequest>(bytes);
}

Bytes encode_registry_response(const RegistryRpcResponse& response) { return enc::to_compact(response); }

Decoded<RegistryRpcResponse> decode_registry_response(std::span<const std::uint8_t> bytes) {
  return enc::from_compact<RegistryRpcResponse>(bytes);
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
    auto request = decode_registry_request(req->payload);
    if (!request) return tl::unexpected(request.error());
    return ClientMessage(
        ClientRequest{req->header.deadline, req->header.trace, req->header.request_id, std::move(*request)});
  }
  const auto& cancel = std::get<rpc::CancelEnvelope>(*envelope);
  return ClientMessage(ClientCancel{cancel.trace, cancel.request_id});
}

Bytes encode_server_message(const ServerMessage& m) {
  if (const auto* response = std::get_if<RegistryRpcResponse>(&m.outcome)) {
    return rpc::encode_answer(m.request_id, encode_registry_response(*response));
  }
  return rpc::encode_failure(m.request_id, std::get<TransportFailure>(m.outcome));
}

Decoded<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes) {
  auto envelope = rpc::decode_server_envelope(bytes);
  if (!envelope) return tl::unexpected(envelope.error());
  ServerMessage m;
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

template struct corvane::core::encoding::VariantCodec<corvane::integration::discovery::RegistryRpcRequest>;
template struct corvane::core::encoding::VariantCodec<corvane::integration::discovery::RegistryRpcResponse>;
