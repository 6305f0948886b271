#include "corvane-integration/discovery/registry_protocol.hpp"


#include "corvane-core/encoding/api.hpp"

namespace corvane::integration::discovery {

namespace enc = core::encoding;
using enc::Decoded;
using enc::compact::Bytes;
using enc::compact::Reader;
using enc::compact::Writer;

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

namespace {

template <class V>
void put_record(Writer& w, const V& v) {
  enc::RecordCodec<V>::encode(w, v);
}

template <class V>
Decoded<V> get_record(Reader& r) {
  return enc::RecordCodec<V>::decode(r);
}

void put_error(Writer& w, const RegistryError& e) {
  w.varint(static_cast<std::uint32_t>(e.kind));
  w.text(e.text);
}

Decoded<RegistryError> get_error(Reader& r) {
  auto index = r.variant_index(3);
  if (!index) return tl::unexpected(index.error());
  auto text = r.text();
  if (!text) return tl::unexpected(text.error());
  return RegistryError{static_cast<RegistryError::Kind>(*index), std::move(*text)};
}

// A result: 0 and the value, or 1 and the error.
template <class T, class PutValue>
void put_result(Writer& w, const RegistryResult<T>& result, PutValue&& put_value) {
  if (result) {
    w.varint(0);
    put_value(*result);
  } else {
    w.varint(1);
    put_error(w, result.error());
  }
}

template <class T, class GetValue>
Decoded<RegistryResult<T>> get_result(Reader& r, GetValue&& get_value) {
  auto index = r.variant_index(2);
  if (!index) return tl::unexpected(index.error());
  if (*index == 1) {
    auto e = get_error(r);
    if (!e) return tl::unexpected(e.error());
    return RegistryResult<T>(tl::unexpect, std::move(*e));
  }
  Decoded<T> v = get_value(r);
  if (!v) return tl::unexpected(v.error());
  return RegistryResult<T>(std::move(*v));
}

void put_request(Writer& w, const RegistryRpcRequest& request) {
  w.varint(request.index());
  std::visit(
      [&](const auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (!std::is_same_v<B, RegistryHealth>) put_record(w, body);
      },
      request);
}

Decoded<RegistryRpcRequest> get_request(Reader& r) {
  auto index = r.variant_index(4);
  if (!index) return tl::unexpected(index.error());
  auto as = [&]<class B>() -> Decoded<RegistryRpcRequest> {
    auto b = get_record<B>(r);
    if (!b) return tl::unexpected(b.error());
    return RegistryRpcRequest(std::move(*b));
  };
  switch (*index) {
    case 0: return as.template operator()<DiscoverServices>();
    case 1: return as.template operator()<RegisterService>();
    case 2: return as.template operator()<UnregisterService>();
    default: return RegistryRpcRequest(RegistryHealth{});
  }
}

void put_response(Writer& w, const RegistryRpcResponse& response) {
  w.varint(response.index());
  switch (response.index()) {
    case 0:
      put_result(w, std::get<0>(response), [&](const std::vector<ServiceInfo>& v) {
        enc::Codec<std::vector<ServiceInfo>>::encode(w, v);
      });
      break;
    case 1: put_result(w, std::get<1>(response), [&](const std::string& s) { w.text(s); }); break;
    case 2: put_result(w, std::get<2>(response), [](const Unit&) {}); break;
    default: put_result(w, std::get<3>(response), [&](bool b) { w.boolean(b); }); break;
  }
}

Decoded<RegistryRpcResponse> get_response(Reader& r) {
  auto index = r.variant_index(4);
  if (!index) return tl::unexpected(index.error());
  auto wrap = [](auto decoded) -> Decoded<RegistryRpcResponse> {
    if (!decoded) return tl::unexpected(decoded.error());
    return RegistryRpcResponse(std::move(*decoded));
  };
  switch (*index) {
    case 0:
      return wrap(get_result<std::vector<ServiceInfo>>(
          r, [](Reader& rr) { return enc::Codec<std::vector<ServiceInfo>>::decode(rr); }));
    case 1: return wrap(get_result<std::string>(r, [](Reader& rr) { return rr.text(); }));
    case 2: return wrap(get_result<Unit>(r, [](Reader&) -> Decoded<Unit> { return Unit{}; }));
    default: return wrap(get_result<bool>(r, [](Reader& rr) { return rr.boolean(); }));
  }
}

template <class T>
Decoded<T> finished(Reader& r, T value) {
  if (auto ok = r.finish(); !ok) return tl::unexpected(ok.error());
  return value;
}

}  // namespace

Bytes encode_registry_request(const RegistryRpcRequest& request) {
  Bytes out;
  Writer w(out);
  put_request(w, request);
  return out;
}

Decoded<RegistryRpcRequest> decode_registry_request(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto request = get_request(r);
  if (!request) return tl::unexpected(request.error());
  return finished(r, std::move(*request));
}

Bytes encode_registry_response(const RegistryRpcResponse& response) {
  Bytes out;
  Writer w(out);
  put_response(w, response);
  return out;
}

Decoded<RegistryRpcResponse> decode_registry_response(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto response = get_response(r);
  if (!response) return tl::unexpected(response.error());
  return finished(r, std::move(*response));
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
