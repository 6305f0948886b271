/*
 * Asks a session-events peer about its health, its sessions and its events, as typed requests over
 * one RPC channel. A client comes out of connect(), which opens the channel; each later call
 * builds a request, passes it to call_contract with the settings' deadline and unwraps the answer.
 * Failures arrive on two levels: an error of the call itself is passed on as it is, while an error
 * text inside a delivered answer to get_session or subscribe becomes an IntegrationError of the
 * kind that fits the request.
 */
#include "corvane-integration/listener/rpc_session_events_client.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "corvane-core/trace/span.hpp"
#include "corvane-core/trace/task_executor.hpp"

#include "corvane-core/encoding/api.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-integration/peers/contract_call.hpp"

namespace corvane::integration::listener {

namespace {
constexpr std::string_view kTarget = "corvane_integration::listener::client";
constexpr std::string_view kPeer = "session events";
using errors::IntegrationError;
using Kind = IntegrationError::Kind;
using Request = peers::SessionEventsRpcRequest;
using Response = peers::SessionEventsRpcResponse;
}  // namespace

EventResult<RpcSessionEventsClient> RpcSessionEventsClient::connect(std::string addr, peers::PeerSettings settings) {
  // The span reads addr here, before the next statement moves it away. As connect is no coroutine
  // itself, the span opens when it is called, not when its result is awaited.
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "connect", {{"addr", addr}});
  return core::trace::in_span(std::move(span), connect_body(std::move(addr), std::move(settings)));
}

EventResult<RpcSessionEventsClient> RpcSessionEventsClient::connect_body(std::string addr, peers::PeerSettings settings) {
  log::event(core::trace::Level::debug, kTarget, fmt::format("Connecting to session events service at {}", addr));
  auto opening = rpc::RpcChannel::connect(addr, settings.connect_limit);
  auto channel = co_await std::move(opening);
  if (!channel) co_return tl::unexpected(IntegrationError::connection(std::string(kPeer), channel.error()));
  log::event(core::trace::Level::debug, kTarget, fmt::format("Connected to session events service at {}", addr));
  co_return RpcSessionEventsClient(std::move(*channel), std::move(settings));
}

// False means the peer answered and reports itself unhealthy; an error means the call brought no
// answer, so callers must tell the two apart.
EventResult<bool> RpcSessionEventsClient::health() const {
  Request request = peers::session_events_request::Health{};
  auto pending = peers::call_contract<Request, Response, 1>(channel_, kPeer, "Health", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return answer->healthy;
}

EventResult<std::optional<compression::Session>> RpcSessionEventsClient::get_session(std::string session_id) const {
  // The id is copied, not moved: the check and the error texts below still need it.
  Request request = peers::session_events_request::GetSession{session_id};
  auto pending = peers::call_contract<Request, Response, 0>(channel_, kPeer, "GetSession", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // Tested before the session, so an answer with both an error and a session counts as refused.
  if (answer->error) co_return tl::unexpected(IntegrationError::text(Kind::EventProcessing, std::move(*answer->error)));
  // This is a success, so callers must look inside the optional even when no error came back.
  if (!answer->session) co_return std::optional<compression::Session>();
  auto session = core::encoding::from_json_text<compression::Session>(*answer->session);
  if (!session) {
    co_return tl::unexpected(IntegrationError::text(
        Kind::EventProcessing, fmt::format("session {} is unreadable: {}", session_id, session.error().message())));
  }
  // Without this check the caller would go on with another session's content: asking for "a" and
  // receiving "b" ends here, with both ids in the text.
  if (session->id != session_id) {
    co_return tl::unexpected(IntegrationError::text(
        Kind::EventProcessing,
        fmt::format("the session events service answered session {} when {} was asked for", session->id, session_id)));
  }
  co_return std::optional<compression::Session>(std::move(*session));
}

EventResult<std::vector<peers::SessionEvent>> RpcSessionEventsClient::subscribe(
    std::vector<peers::SessionEventType> event_types) const {
  Request request = peers::session_events_request::Subscribe{std::move(event_types)};
  auto pending = peers::call_contract<Request, Response, 2>(channel_, kPeer, "Subscribe", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (answer->error) co_return tl::unexpected(IntegrationError::text(Kind::Subscription, std::move(*answer->error)));
  // Moved explicitly, since a member of answer would otherwise be copied; an empty list is a
  // success too.
  co_return std::move(answer->events);
}

}  // namespace corvane::integration::listener
