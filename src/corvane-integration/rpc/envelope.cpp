/*
 * Builds and parses the messages between client and peer around a contract payload that stays
 * opaque here. Encoders write the header fields, then append the payload without a length, so
 * decoders take everything after the header as payload. Messages without a payload must instead be
 * used up completely. A decoding error is returned at once and no partial message is handed out.
 */
#include "corvane-integration/rpc/envelope.hpp"

#include <limits>
#include <random>

#include "corvane-core/encoding/api.hpp"

namespace corvane::integration::rpc {

namespace enc = core::encoding;
using enc::Decoded;
using enc::compact::Reader;
using enc::compact::Writer;

// Each thread seeds its own generator, so no lock is needed. Zero is drawn again because a span id
// must be non-zero.
TraceContext TraceContext::untraced() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  TraceContext t;
  do {
    t.span_id = rng();
  } while (t.span_id == 0);
  t.sampled = false;
  return t;
}

// The byte is inverted relative to the flag: 0 yields true and 1 yields false.
Decoded<bool> SamplingByte::decode(Reader& r) {
  auto sampling = r.u8();
  if (!sampling) return tl::unexpected(sampling.error());
  if (*sampling > 1) return tl::unexpected(enc::DecodeError("invalid sampling decision"));
  return *sampling == 0;
}

Decoded<std::chrono::nanoseconds> TimeLeft::decode(Reader& r) {
  auto secs = r.varint();
  if (!secs) return tl::unexpected(secs.error());
  auto nanos = r.u32();
  if (!nanos) return tl::unexpected(nanos.error());
  // One second below the limit, which leaves room to add the nanoseconds without overflow.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kPerSecond - 1);
  const std::uint64_t s = *secs < kMaxSecs ? *secs : kMaxSecs;
  // Excess nanoseconds are dropped, not carried: 2 s and 1'500'000'000 ns give 2.5 s.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s) * kPerSecond + *nanos % kPerSecond);
}

namespace {

// What is left of `bytes` after the reader's position.
Bytes rest(std::span<const std::uint8_t> bytes, const Reader& r) {
  // `bytes` must be the span the reader was built on: with 10 bytes and 4 remaining, the tail
  // starts at 6.
  const auto tail = bytes.subspan(bytes.size() - r.remaining());
  return Bytes(tail.begin(), tail.end());
}

// For messages that end with their last field; those carrying a payload use rest instead.
template <class T>
Decoded<T> finished(Reader& r, T value) {
  if (auto ok = r.finish(); !ok) return tl::unexpected(ok.error());
  return value;
}

}  // namespace

Bytes encode_request(const RequestHeader& header, std::span<const std::uint8_t> payload) {
  Bytes out;
  // The 32 is only a reservation for index and header; the buffer grows if they need more.
  out.reserve(32 + payload.size());
  Writer w(out);
  w.varint(0);
  enc::Codec<RequestHeader>::encode(w, header);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encode_cancel(const CancelEnvelope& cancel) {
  Bytes out;
  // The 1 is the byte of the variant index written below.
  out.reserve(1 + enc::Codec<CancelEnvelope>::size(cancel));
  Writer w(out);
  w.varint(1);
  enc::Codec<CancelEnvelope>::encode(w, cancel);
  return out;
}

Decoded<ClientEnvelope> decode_client_envelope(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto index = r.variant_index(2);
  if (!index) return tl::unexpected(index.error());
  if (*index == 0) {
    auto header = enc::Codec<RequestHeader>::decode(r);
    if (!header) return tl::unexpected(header.error());
    // An empty payload is accepted here; judging it is left to the contract's decoder.
    return ClientEnvelope(RequestEnvelope{*header, rest(bytes, r)});
  }
  auto cancel = enc::Codec<CancelEnvelope>::decode(r);
  if (!cancel) return tl::unexpected(cancel.error());
  return finished(r, ClientEnvelope(*cancel));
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
  enc::Codec<TransportFailure>::encode(w, failure);
  return out;
}

// The request id comes before the variant index, so answers and failures alike can be matched to
// their request.
Decoded<ServerEnvelope> decode_server_envelope(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  ServerEnvelope m;
  auto id = r.varint();
  if (!id) return tl::unexpected(id.error());
  m.request_id = *id;
  auto index = r.variant_index(2);
  if (!index) return tl::unexpected(index.error());
  if (*index == 0) {
    // Assigning Bytes selects the answer alternative, even when nothing is left to copy.
    m.outcome = rest(bytes, r);
    return m;
  }
  auto failure = enc::Codec<TransportFailure>::decode(r);
  if (!failure) return tl::unexpected(failure.error());
  m.outcome = std::move(*failure);
  return finished(r, std::move(m));
}

}  // namespace corvane::integration::rpc
