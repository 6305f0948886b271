/*
 * Defines the messages by which sessions and their events are fetched from the session-events
 * peer, with the tables that encode them. Requests and responses pair up by position in their
 * variants, GetSession 0, Health 1, Subscribe 2, and call_contract checks an answer against that
 * index. Subscribe is an ordinary call with one answer holding a batch of events, so a consumer
 * has to call again to receive later ones. Sessions and event payloads are carried as JSON text
 * inside strings, which these types do not parse.
 */
#pragma once

// The session-events peer's RPC contract (capability session_events): it
// hands out recorded sessions and the events of sessions as they happen.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane-core/encoding/enum.hpp"
#include "corvane-integration/peers/contract_codec.hpp"

namespace corvane::integration::peers {

// What happened to a session.
enum class SessionEventType : std::uint8_t { Started, VertexAdded, Committed, Dehydrated, Ended };

// One event of a session; `payload` is the event's JSON text, read by whoever
// handles that kind.
struct SessionEvent {
  std::string session_id;
  // Started is the zero enumerator, so a default-constructed event looks like a session start
  // until this is set.
  SessionEventType event_type = SessionEventType::Started;
  std::uint64_t timestamp = 0;  // nanoseconds since the Unix epoch
  // Only a string to the codec: malformed JSON here is not noticed when the message is decoded,
  // but by the handler that parses it.
  std::string payload;
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

namespace session_events_request {
struct GetSession {
  std::string session_id;
  friend bool operator==(const GetSession&, const GetSession&) = default;
};
// Second alternative here, whereas the anchoring contract has its Health first; an index has
// meaning only within its own contract.
struct Health {
  friend bool operator==(const Health&, const Health&) = default;
};
struct Subscribe {
  std::vector<SessionEventType> event_types;  // empty: every kind
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
}  // namespace session_events_request

namespace session_events_response {
// An unknown session and a failed lookup can both leave `session` empty; `error` is what separates
// them.
struct GetSession {
  std::optional<std::string> session;  // the session's JSON text; absent when unknown
  std::optional<std::string> error;
  friend bool operator==(const GetSession&, const GetSession&) = default;
};
struct Health {
  bool healthy = false;
  friend bool operator==(const Health&, const Health&) = default;
};
// No events and no error is a valid answer, and `error` is independent of the list, so test it
// before treating an empty batch as a quiet period.
struct Subscribe {
  std::vector<SessionEvent> events;  // the events since the last call
  std::optional<std::string> error;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
}  // namespace session_events_response

using SessionEventsRpcRequest = std::variant<session_events_request::GetSession, session_events_request::Health,
                                             session_events_request::Subscribe>;
using SessionEventsRpcResponse = std::variant<session_events_response::GetSession, session_events_response::Health,
                                              session_events_response::Subscribe>;

}  // namespace corvane::integration::peers

namespace corvane::core::encoding {

// Names the enumerators for the codec, which handles this enum as a value without fields.
template <>
struct UnitEnum<integration::peers::SessionEventType> {
  static constexpr std::string_view name = "SessionEventType";
  // Has to follow the order and number of the enumerators: Committed has the value 2 and its name
  // stands at names[2]. A new kind needs an entry at the same position and a larger array size.
  static constexpr std::array<std::string_view, 5> names = {"Started", "VertexAdded", "Committed", "Dehydrated",
                                                            "Ended"};
};

template <>
struct Record<integration::peers::SessionEvent> {
  using S = integration::peers::SessionEvent;
  static constexpr std::string_view name = "SessionEvent";
  // These entries also fix the layout of each element of a Subscribe answer's `events`, so a
  // change here alters that message as well.
  static constexpr auto fields =
      std::make_tuple(field("session_id", &S::session_id), field("event_type", &S::event_type),
                      field("timestamp", &S::timestamp), field("payload", &S::payload));
};

template <>
struct Record<integration::peers::session_events_request::GetSession> {
  using S = integration::peers::session_events_request::GetSession;
  static constexpr std::string_view name = "GetSession";
  static constexpr std::string_view expecting = "struct variant SessionEventsRpcRequest::GetSession";
  static constexpr auto fields = std::make_tuple(field("session_id", &S::session_id));
};
// With no fields to write, this request is encoded as the index 1 alone.
template <>
struct Record<integration::peers::session_events_request::Health> {
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view expecting = "struct variant SessionEventsRpcRequest::Health";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<integration::peers::session_events_request::Subscribe> {
  using S = integration::peers::session_events_request::Subscribe;
  static constexpr std::string_view name = "Subscribe";
  static constexpr std::string_view expecting = "struct variant SessionEventsRpcRequest::Subscribe";
  // The list is sent even when empty, since an empty one is itself a request for every kind.
  static constexpr auto fields = std::make_tuple(field("event_types", &S::event_types));
};

template <>
struct Record<integration::peers::session_events_response::GetSession> {
  using S = integration::peers::session_events_response::GetSession;
  static constexpr std::string_view name = "GetSession";
  static constexpr std::string_view expecting = "struct variant SessionEventsRpcResponse::GetSession";
  // `session` comes before `error` on the wire, and each keeps its own presence, so an answer with
  // neither set can still be decoded.
  static constexpr auto fields = std::make_tuple(field("session", &S::session), field("error", &S::error));
};
template <>
struct Record<integration::peers::session_events_response::Health> {
  using S = integration::peers::session_events_response::Health;
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view expecting = "struct variant SessionEventsRpcResponse::Health";
  static constexpr auto fields = std::make_tuple(field("healthy", &S::healthy));
};
template <>
struct Record<integration::peers::session_events_response::Subscribe> {
  using S = integration::peers::session_events_response::Subscribe;
  static constexpr std::string_view name = "Subscribe";
  static constexpr std::string_view expecting = "struct variant SessionEventsRpcResponse::Subscribe";
  static constexpr auto fields = std::make_tuple(field("events", &S::events), field("error", &S::error));
};

// Takes its variant names and index tagging from ContractEnum, so the Record specializations above
// must already be visible here. Inserting an alternative before Subscribe would move it from index
// 2 to 3 and break peers that use the present numbering.
template <>
struct Variant<integration::peers::SessionEventsRpcRequest> : integration::peers::ContractEnum<integration::peers::SessionEventsRpcRequest> {
  static constexpr std::string_view name = "SessionEventsRpcRequest";
};
extern template struct VariantCodec<integration::peers::SessionEventsRpcRequest>;

// Has to change together with the request variant: call_contract does not compile when their sizes
// differ, and an answer at another index than the one expected becomes an unexpected_variant
// error.
template <>
struct Variant<integration::peers::SessionEventsRpcResponse> : integration::peers::ContractEnum<integration::peers::SessionEventsRpcResponse> {
  static constexpr std::string_view name = "SessionEventsRpcResponse";
};
// Compiled once in contract_codecs.cpp, like the request codec, so sources using this contract
// only link against it.
extern template struct VariantCodec<integration::peers::SessionEventsRpcResponse>;

}  // namespace corvane::core::encoding
