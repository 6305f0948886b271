#pragma once

// The envelope every typed peer call travels in, whatever the peer's
// contract. Frames are a 4-byte big-endian payload length and at most 8 MiB
// of payload (net/frame_io.hpp); a payload is one message in the compact
// shape.
//
// Client to peer: variant 0, a request:
//   deadline (seconds u64, nanoseconds u32), trace id (16 raw bytes, least
//   significant first), span id (u64), sampling byte (0 sampled, 1 not),
//   request id (u64), the contract's request (variant index, then fields);
// or variant 1, a cancellation: trace id, span id, sampling byte, the id of
// the request to cancel.
//
// Peer to client: request id (u64), then variant 0 and the contract's
// response, or variant 1 and a failure of the peer's RPC layer (an I/O error
// kind number u32, then a detail text).
//
// The contract's own bytes are the rest of the message; this layer neither
// reads nor writes them.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "corvane-core/encoding/byte_array.hpp"
#include "corvane-core/encoding/compact.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::integration::rpc {

using Bytes = core::encoding::compact::Bytes;

// The trace context of a request. With no trace active the trace id is all
// zero, the span id fresh, random and non-zero, and the request not sampled.
struct TraceContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::uint64_t span_id = 0;
  bool sampled = false;

  [[nodiscard]] static TraceContext untraced();
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

struct RequestHeader {
  std::chrono::nanoseconds deadline{};  // time left until the request's deadline
  TraceContext trace;
  std::uint64_t request_id = 0;
  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

// A request as the peer reads it: the header and the contract's bytes.
struct RequestEnvelope {
  RequestHeader header;
  Bytes payload;
  friend bool operator==(const RequestEnvelope&, const RequestEnvelope&) = default;
};
struct CancelEnvelope {
  TraceContext trace;
  std::uint64_t request_id = 0;
  friend bool operator==(const CancelEnvelope&, const CancelEnvelope&) = default;
};
using ClientEnvelope = std::variant<RequestEnvelope, CancelEnvelope>;

// A failure of the peer's RPC layer, in place of a response.
struct TransportFailure {
  std::uint32_t io_kind = 0;
  std::string detail;
  friend bool operator==(const TransportFailure&, const TransportFailure&) = default;
};

// An answer as the client reads it: the request id and the contract's bytes
// or the peer's RPC failure.
struct ServerEnvelope {
  std::uint64_t request_id = 0;
  std::variant<Bytes, TransportFailure> outcome;
  friend bool operator==(const ServerEnvelope&, const ServerEnvelope&) = default;
};

// The sampling byte: 0 sampled, 1 not; anything else is refused.
struct SamplingByte {
  static std::size_t size(bool) { return 1; }
  static void encode(core::encoding::compact::Writer& w, bool sampled) { w.u8(sampled ? 0 : 1); }
  static core::encoding::Decoded<bool> decode(core::encoding::compact::Reader& r);
};

// Time left as seconds (u64) and nanoseconds (u32); a negative time is
// written as none. Read back, the seconds are capped where nanoseconds would
// overflow and the nanoseconds taken below one second.
struct TimeLeft {
  static constexpr std::int64_t kPerSecond = 1'000'000'000;
  static std::uint64_t seconds(std::chrono::nanoseconds d) {
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count() / kPerSecond);
  }
  static std::uint32_t nanos(std::chrono::nanoseconds d) {
    return d.count() < 0 ? 0 : static_cast<std::uint32_t>(d.count() % kPerSecond);
  }
  static std::size_t size(std::chrono::nanoseconds d) {
    return core::encoding::compact::varint_size(seconds(d)) + core::encoding::compact::varint_size(nanos(d));
  }
  static void encode(core::encoding::compact::Writer& w, std::chrono::nanoseconds d) {
    w.varint(seconds(d));
    w.varint(nanos(d));
  }
  static core::encoding::Decoded<std::chrono::nanoseconds> decode(core::encoding::compact::Reader& r);
};

[[nodiscard]] Bytes encode_request(const RequestHeader& header, std::span<const std::uint8_t> payload);
[[nodiscard]] Bytes encode_cancel(const CancelEnvelope& cancel);
[[nodiscard]] core::encoding::Decoded<ClientEnvelope> decode_client_envelope(std::span<const std::uint8_t> bytes);

[[nodiscard]] Bytes encode_answer(std::uint64_t request_id, std::span<const std::uint8_t> payload);
[[nodiscard]] Bytes encode_failure(std::uint64_t request_id, const TransportFailure& failure);
[[nodiscard]] core::encoding::Decoded<ServerEnvelope> decode_server_envelope(std::span<const std::uint8_t> bytes);

}  // namespace corvane::integration::rpc

template <>
struct corvane::core::encoding::Record<corvane::integration::rpc::TransportFailure> {
  using V = corvane::integration::rpc::TransportFailure;
  static constexpr std::string_view name = "TransportFailure";
  static constexpr auto fields = std::make_tuple(field("kind", &V::io_kind), field("detail", &V::detail));
};

// Compact only, as the peer's RPC layer frames them.
template <>
struct corvane::core::encoding::Record<corvane::integration::rpc::TraceContext> {
  using V = corvane::integration::rpc::TraceContext;
  static constexpr std::string_view name = "TraceContext";
  static constexpr auto fields =
      std::make_tuple(field("trace_id", &V::trace_id), field("span_id", &V::span_id),
                      field<corvane::integration::rpc::SamplingByte>("sampling", &V::sampled));
};

template <>
struct corvane::core::encoding::Record<corvane::integration::rpc::RequestHeader> {
  using V = corvane::integration::rpc::RequestHeader;
  static constexpr std::string_view name = "RequestHeader";
  static constexpr auto fields =
      std::make_tuple(field<corvane::integration::rpc::TimeLeft>("deadline", &V::deadline), field("trace", &V::trace),
                      field("request_id", &V::request_id));
};

template <>
struct corvane::core::encoding::Record<corvane::integration::rpc::CancelEnvelope> {
  using V = corvane::integration::rpc::CancelEnvelope;
  static constexpr std::string_view name = "Cancel";
  static constexpr auto fields = std::make_tuple(field("trace", &V::trace), field("request_id", &V::request_id));
};
