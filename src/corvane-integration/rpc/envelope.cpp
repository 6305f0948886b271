#include "corvane-integration/rpc/envelope.hpp"

#include <limits>
#include <random>

#include "corvane-core/encoding/api.hpp"

namespace corvane::integration::rpc {

namespace enc = core::encoding;
using enc::Decoded;
using enc::compact::Reader;
using enc::compact::Writer;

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

// What is left of `bytes` after the reader's position.
Bytes rest(std::span<const std::uint8_t> bytes, const Reader& r) {
  const auto tail = bytes.subspan(bytes.size() - r.remaining());
  return Bytes(tail.begin(), tail.end());
}

template <class T>
Decoded<T> finished(Reader& r, T value) {
  if (auto ok = r.finish(); !ok) return tl::unexpected(ok.error());
  return value;
}

}  // namespace

Bytes encode_request(const RequestHeader& header, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(32 + payload.size());
  Writer w(out);
  w.varint(0);
  put_duration(w, header.deadline);
  put_trace(w, header.trace);
  w.varint(header.request_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encode_cancel(const CancelEnvelope& cancel) {
  Bytes out;
  Writer w(out);
  w.varint(1);
  put_trace(w, cancel.trace);
  w.varint(cancel.request_id);
  return out;
}

Decoded<ClientEnvelope> decode_client_envelope(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto index = r.variant_index(2);
  if (!index) return tl::unexpected(index.error());
  if (*index == 0) {
    RequestEnvelope req;
    auto deadline = get_duration(r);
    if (!deadline) return tl::unexpected(deadline.error());
    req.header.deadline = *deadline;
    auto trace = get_trace(r);
    if (!trace) return tl::unexpected(trace.error());
    req.header.trace = *trace;
    auto id = r.varint();
    if (!id) return tl::unexpected(id.error());
    req.header.request_id = *id;
    req.payload = rest(bytes, r);
    return ClientEnvelope(std::move(req));
  }
  CancelEnvelope cancel;
  auto trace = get_trace(r);
  if (!trace) return tl::unexpected(trace.error());
  cancel.trace = *trace;
  auto id = r.varint();
  if (!id) return tl::unexpected(id.error());
  cancel.request_id = *id;
  return finished(r, ClientEnvelope(cancel));
}

Bytes encode_answer(std::uint64_t request_id, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(10 + payload.size());
  Writer w(out);
  w.varint(request_id);
  w.varint(0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encode_failure(std::uint64_t request_id, const TransportFailure& failure) {
  Bytes out;
  Writer w(out);
  w.varint(request_id);
  w.varint(1);
  enc::RecordCodec<TransportFailure>::encode(w, failure);
  return out;
}

Decoded<ServerEnvelope> decode_server_envelope(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  ServerEnvelope m;
  auto id = r.varint();
  if (!id) return tl::unexpected(id.error());
  m.request_id = *id;
  auto index = r.variant_index(2);
  if (!index) return tl::unexpected(index.error());
  if (*index == 0) {
    m.outcome = rest(bytes, r);
    return m;
  }
  auto failure = enc::RecordCodec<TransportFailure>::decode(r);
  if (!failure) return tl::unexpected(failure.error());
  m.outcome = std::move(*failure);
  return finished(r, std::move(m));
}

}  // namespace corvane::integration::rpc
