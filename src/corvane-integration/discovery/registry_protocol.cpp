#include "corvane-integration/discovery/registry_protocol.hpp"

#include <limits>
#include <random>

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

TraceContext TraceContext::untraced() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  TraceContext t;
  do {
    t.span_id = rng();
  } while (t.span_id == 0);
  t.sampled = false;
  return t;
}

namespace {

// ---- pieces shared by both directions ----

void put_trace(Writer& w, const TraceContext& t) {
  for (std::uint8_t b : t.trace_id) w.u8(b);
  w.varint(t.span_id);
  w.u8(t.sampled ? 0 : 1);
}

Decoded<TraceContext> get_trace(Reader& r) {
  TraceContext t;
  for (auto& b : t.trace_id) {
    auto v = r.u8();
    if (!v) return tl::unexpected(v.error());
    b = *v;
  }
  auto span = r.varint();
  if (!span) return tl::unexpected(span.error());
  t.span_id = *span;
  auto sampling = r.u8();
  if (!sampling) return tl::unexpected(sampling.error());
  if (*sampling > 1) return tl::unexpected(enc::DecodeError("invalid sampling decision"));
  t.sampled = *sampling == 0;
  return t;
}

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

void put_duration(Writer& w, std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  w.varint(static_cast<std::uint64_t>(ns / 1'000'000'000));
  w.varint(static_cast<std::uint32_t>(ns % 1'000'000'000));
}

Decoded<std::chrono::nanoseconds> get_duration(Reader& r) {
  auto secs = r.varint();
  if (!secs) return tl::unexpected(secs.error());
  auto nanos = r.u32();
  if (!nanos) return tl::unexpected(nanos.error());
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1);
  const std::uint64_t s = *secs < kMaxSecs ? *secs : kMaxSecs;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s) * 1'000'000'000 + *nanos % 1'000'000'000);
}

template <class T>
Decoded<T> finished(Reader& r, T value) {
  if (auto ok = r.finish(); !ok) return tl::unexpected(ok.error());
  return value;
}

}  // namespace

Bytes encode_client_message(const ClientMessage& m) {
  Bytes out;
  Writer w(out);
  w.varint(m.index());
  if (const auto* req = std::get_if<ClientRequest>(&m)) {
    put_duration(w, req->deadline);
    put_trace(w, req->trace);
    w.varint(req->request_id);
    put_request(w, req->request);
  } else {
    const auto& cancel = std::get<ClientCancel>(m);
    put_trace(w, cancel.trace);
    w.varint(cancel.request_id);
  }
  return out;
}

Decoded<ClientMessage> decode_client_message(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto index = r.variant_index(2);
  if (!index) return tl::unexpected(index.error());
  if (*index == 0) {
    ClientRequest req;
    auto deadline = get_duration(r);
    if (!deadline) return tl::unexpected(deadline.error());
    req.deadline = *deadline;
    auto trace = get_trace(r);
    if (!trace) return tl::unexpected(trace.error());
    req.trace = *trace;
    auto id = r.varint();
    if (!id) return tl::unexpected(id.error());
    req.request_id = *id;
    auto request = get_request(r);
    if (!request) return tl::unexpected(request.error());
    req.request = std::move(*request);
    return finished(r, ClientMessage(std::move(req)));
  }
  ClientCancel cancel;
  auto trace = get_trace(r);
  if (!trace) return tl::unexpected(trace.error());
  cancel.trace = *trace;
  auto id = r.varint();
  if (!id) return tl::unexpected(id.error());
  cancel.request_id = *id;
  return finished(r, ClientMessage(cancel));
}

Bytes encode_server_message(const ServerMessage& m) {
  Bytes out;
  Writer w(out);
  w.varint(m.request_id);
  w.varint(m.outcome.index());
  if (const auto* response = std::get_if<RegistryRpcResponse>(&m.outcome)) {
    put_response(w, *response);
  } else {
    put_record(w, std::get<TransportFailure>(m.outcome));
  }
  return out;
}

Decoded<ServerMessage> decode_server_message(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  ServerMessage m;
  auto id = r.varint();
  if (!id) return tl::unexpected(id.error());
  m.request_id = *id;
  auto index = r.variant_index(2);
  if (!index) return tl::unexpected(index.error());
  if (*index == 0) {
    auto response = get_response(r);
    if (!response) return tl::unexpected(response.error());
    m.outcome = std::move(*response);
  } else {
    auto failure = get_record<TransportFailure>(r);
    if (!failure) return tl::unexpected(failure.error());
    m.outcome = std::move(*failure);
  }
  return finished(r, std::move(m));
}

}  // namespace corvane::integration::discovery
