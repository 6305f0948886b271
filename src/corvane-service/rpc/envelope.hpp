#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "corvane-core/encoding/byte_array.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/settled_record.hpp"
#include "corvane-core/encoding/variant.hpp"
#include "corvane-service/rpc/request.hpp"
#include "corvane-service/rpc/response.hpp"

namespace corvane::service::rpc {

enum class SamplingDecision : std::uint8_t { Sampled, Unsampled };

// The caller's trace: a 128-bit trace identifier (16 bytes, least
// significant first), a span identifier and the sampling decision.
struct TraceContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::uint64_t span_id = 0;
  SamplingDecision sampling = SamplingDecision::Sampled;
};

// How long the caller waits, relative to when it sent the request. The
// reader normalises nanoseconds of a second or more into the seconds and
// refuses a sum beyond 64 bits ("overflow deserializing Duration").
struct RelativeDeadline {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  [[nodiscard]] static RelativeDeadline from(std::chrono::nanoseconds d);
  // now + this, or the latest time the clock holds when the sum does not fit.
  [[nodiscard]] std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point now) const;
};

struct RequestContext {
  RelativeDeadline deadline;
  TraceContext trace;
};

// Client to server: a request, or the cancellation of one.
struct RequestMessage {
  RequestContext context;
  std::uint64_t id = 0;
  CorvaneRpcRequest message;
};
struct CancelMessage {
  TraceContext trace;
  std::uint64_t id = 0;
};
struct ClientMessage {
  std::variant<RequestMessage, CancelMessage> value;
};

// The envelope's error alternative: an I/O error category code (zigzag on
// the wire) and a detail text. This server never sends it; clients accept it.
struct ServerError {
  std::int32_t kind = 16;
  std::string detail;
};

// Server to client: the identifier answered and the response or a server
// error.
using ResponseOutcome = std::variant<CorvaneRpcResponse, ServerError>;
struct ResponseEnvelope {
  std::uint64_t id = 0;
  ResponseOutcome outcome;
};

}  // namespace corvane::service::rpc

namespace corvane::core::encoding {

template <>
struct UnitEnum<service::rpc::SamplingDecision> {
  static constexpr std::string_view name = "SamplingDecision";
  static constexpr std::array<std::string_view, 2> names = {"Sampled", "Unsampled"};
};

// Seconds, then nanoseconds; once read, nanoseconds of a second or more
// carry into the seconds.
template <>
struct Record<service::rpc::RelativeDeadline> {
  using T = service::rpc::RelativeDeadline;
  static constexpr std::string_view name = "Duration";
  static constexpr auto fields = std::make_tuple(field("secs", &T::seconds), field("nanos", &T::nanos));
  static Decoded<void> settle(T& v);
};

template <>
struct Record<service::rpc::TraceContext> {
  using T = service::rpc::TraceContext;
  static constexpr std::string_view name = "TraceContext";
  static constexpr auto fields =
      std::make_tuple(field("trace_id", &T::trace_id), field("span_id", &T::span_id), field("sampling", &T::sampling));
};
template <>
struct Record<service::rpc::RequestContext> {
  using T = service::rpc::RequestContext;
  static constexpr std::string_view name = "RequestContext";
  static constexpr auto fields = std::make_tuple(field("deadline", &T::deadline), field("trace", &T::trace));
};
template <>
struct Record<service::rpc::RequestMessage> {
  using T = service::rpc::RequestMessage;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields =
      std::make_tuple(field("context", &T::context), field("id", &T::id), field("message", &T::message));
};
template <>
struct Record<service::rpc::CancelMessage> {
  using T = service::rpc::CancelMessage;
  static constexpr std::string_view name = "Cancel";
  static constexpr auto fields = std::make_tuple(field("trace", &T::trace), field("id", &T::id));
};
template <>
struct Record<service::rpc::ServerError> {
  using T = service::rpc::ServerError;
  static constexpr std::string_view name = "ServerError";
  static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("detail", &T::detail));
};

// Compact only: 0 and the request, or 1 and the cancellation.
template <>
struct Variant<service::rpc::ClientMessage> {
  using T = service::rpc::ClientMessage;
  static constexpr std::string_view name = "ClientMessage";
  static constexpr std::array<std::string_view, 2> names = {"Request", "Cancel"};
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = each_newtype<decltype(T::value)>();
};
extern template struct VariantCodec<service::rpc::ClientMessage>;

// Compact only: 0 and the response, or 1 and the server error.
template <>
struct Variant<service::rpc::ResponseOutcome> {
  static constexpr std::string_view name = "ResponseOutcome";
  static constexpr std::array<std::string_view, 2> names = {"Response", "ServerError"};
  static constexpr Tagging tagging = Tagging::Index;
  static constexpr auto alternatives = each_newtype<service::rpc::ResponseOutcome>();
};
extern template struct VariantCodec<service::rpc::ResponseOutcome>;

template <>
struct Record<service::rpc::ResponseEnvelope> {
  using T = service::rpc::ResponseEnvelope;
  static constexpr std::string_view name = "ResponseEnvelope";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("outcome", &T::outcome));
};

}  // namespace corvane::core::encoding
