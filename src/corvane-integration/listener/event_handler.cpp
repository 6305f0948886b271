/*
 * Polls the session events service and, for each session that has ended, fetches the session,
 * compresses it and stores the resulting braids. create connects a client before the handler
 * exists; start then alternates poll_once with a pause until stop is called, and reconnects after
 * a failed poll. Each event passes through process_event, whose fetch runs under the retry options
 * and a circuit breaker kept for the handler's lifetime. The current client lives in client_,
 * which reconnect replaces and both polling and fetching read.
 */
#include "corvane-integration/listener/event_handler.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "corvane-core/trace/span.hpp"
#include "corvane-core/trace/task_executor.hpp"

#include "corvane-core/encoding/enum.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-integration/net/timeout.hpp"
#include "corvane-integration/peers/peer_lookup.hpp"
#include "corvane-integration/peers/resilient_peer_call.hpp"

namespace corvane::integration::listener {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "corvane_integration::listener";
constexpr std::string_view kPeer = "session events";
using errors::IntegrationError;
using Kind = IntegrationError::Kind;
using core::identity::Capability;

std::string_view kind_name(peers::SessionEventType t) {
  // The enumerator's value is the index, so the names must stay in the order of the enumerators.
  return core::encoding::UnitEnum<peers::SessionEventType>::names[static_cast<std::size_t>(t)];
}

EventResult<RpcSessionEventsClient> discover_and_connect(discovery::DiscoveryBackend discovery,
                                                         peers::PeerSettings settings) {
  const peers::LookupEvents events{kTarget, "Discovering session events service", "Found session events service"};
  const Capability capability(Capability::Kind::SessionEvents);
  return peers::discover_and_connect<RpcSessionEventsClient>(std::move(discovery), capability, std::move(settings), events);
}

// Ends the error's path: the polling loop logs failures through here and carries on instead of
// passing them to its caller.
void log_failure(const IntegrationError& e) {
  log::event(core::trace::Level::err, kTarget, "Session event handling failed", {{"error", e.to_string()}});
}
}  // namespace

// Members are initialised in the order the class declares them, not the order listed here.
// breaker_ reads options_, so options_ must be declared before it.
EventHandler::EventHandler(discovery::DiscoveryBackend discovery,
                           std::shared_ptr<store::BraidStore> store,
                           std::shared_ptr<const compression::CompressionEngine> engine, Options options,
                           RpcSessionEventsClient client)
    : discovery_(std::move(discovery)),
      store_(std::move(store)),
      engine_(std::move(engine)),
      options_(std::move(options)),
      breaker_(options_.peer.breaker_threshold, options_.peer.breaker_cooldown),
      stop_(std::make_unique<net::StopSignal>()),
      client_(std::move(client)) {}

EventHandler::~EventHandler() = default;

// A plain function, not a coroutine: the span opens when create is called, while the body runs
// when the returned awaitable is awaited. reconnect, start and process_event are built the same
// way.
EventResult<std::shared_ptr<EventHandler>> EventHandler::create(
    discovery::DiscoveryBackend discovery, std::shared_ptr<store::BraidStore> store,
    std::shared_ptr<const compression::CompressionEngine> engine, Options options) {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "new");
  return core::trace::in_span(std::move(span), create_body(std::move(discovery), std::move(store), std::move(engine),
                                                           std::move(options)));
}

EventResult<std::shared_ptr<EventHandler>> EventHandler::create_body(
    discovery::DiscoveryBackend discovery, std::shared_ptr<store::BraidStore> store,
    std::shared_ptr<const compression::CompressionEngine> engine, Options options) {
  // discovery and options.peer are passed as copies because both are still needed below, where
  // they move into the handler.
  auto connecting = discover_and_connect(discovery, options.peer);
  auto client = co_await std::move(connecting);
  // No handler is made without a client, so client_ holds one from construction on.
  if (!client) co_return tl::unexpected(std::move(client.error()));
  co_return std::make_shared<EventHandler>(std::move(discovery), std::move(store), std::move(engine),
                                           std::move(options), std::move(*client));
}

RpcSessionEventsClient EventHandler::client() const { return client_.get(); }

EventResult<void> EventHandler::reconnect() {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "reconnect");
  return core::trace::in_span(std::move(span), reconnect_body());
}

EventResult<void> EventHandler::reconnect_body() {
  auto connecting = discover_and_connect(discovery_, options_.peer);
  auto client = co_await std::move(connecting);
  if (!client) co_return tl::unexpected(std::move(client.error()));
  // Reached only after a successful connection; when discovery or connecting fails, the previous
  // client stays in place and the caller gets the error.
  client_.set(std::move(*client));
  co_return tl::expected<void, IntegrationError>{};
}

EventResult<RpcSessionEventsClient> EventHandler::connected_client() {
  // The callback goes through reconnect, so a client renewed during a fetch is also the one that
  // later polls use.
  return client_.connected([this] { return reconnect(); });
}

// Only raises the signal. The loop in start_body and the event loop in poll_once notice it at
// their own checks, so work may still be running when this returns.
void EventHandler::stop() { stop_->stop(); }

// The result tells start_body whether to reconnect, and only a failed subscribe gives false. An
// event that fails is logged and the poll still counts as good.
asio::awaitable<bool> EventHandler::poll_once() {
  // Held in a local for the whole subscribe call, so a reconnect meanwhile changes client_ but not
  // the client this poll is using.
  auto current = client();
  auto polling = current.subscribe(options_.event_types);
  auto events = co_await std::move(polling);
  if (!events) {
    log_failure(events.error());
    co_return false;
  }
  for (auto& event : *events) {
    // Checked between events, so a stop leaves the rest of the batch unprocessed.
    if (stop_->stopped()) break;
    auto processing = process_event(std::move(event));
    auto done = co_await std::move(processing);
    if (!done) log_failure(done.error());
  }
  co_return true;
}

asio::awaitable<void> EventHandler::start() {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "start");
  return core::trace::in_span(std::move(span), start_body());
}

// The poll and the pause after it each race the stop, on a strand of their
// own made from this task's executor.
asio::awaitable<void> EventHandler::start_body() {
  while (!stop_->stopped()) {
    auto polling = net::until_stopped(*stop_, poll_once());
    const auto polled = co_await std::move(polling);
    // polled has two layers: it is empty when the stop won the race, and otherwise holds the
    // answer of poll_once. The first must be tested before *polled is read further down.
    if (!polled || stop_->stopped()) break;
    // The pause comes before any reconnect, so with a service that stays down there is at most one
    // reconnect per poll_interval from this loop.
    auto pausing = net::until_stopped(*stop_, net::elapse(options_.poll_interval));
    const auto paused = co_await std::move(pausing);
    if (!paused || stop_->stopped()) break;
    if (!*polled) {
      auto reconnecting = reconnect();
      auto renewed = co_await std::move(reconnecting);
      // A failed reconnect does not end the loop; the next round polls again with the old client,
      // and a further failure leads back here.
      if (!renewed) log_failure(renewed.error());
    }
  }
}

EventResult<std::size_t> EventHandler::process_event(peers::SessionEvent event) {
  // The session id is read for the span before the event is moved into the body; the two
  // statements cannot be swapped.
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "process_event",
                                      {{"session_id", event.session_id}});
  return core::trace::in_span(std::move(span), process_event_body(std::move(event)));
}

EventResult<std::size_t> EventHandler::process_event_body(peers::SessionEvent event) {
  log::event(core::trace::Level::debug, kTarget,
             fmt::format("Processing {} event of session {}", kind_name(event.event_type), event.session_id));
  log::event(core::trace::Level::trace, kTarget,
             fmt::format("Event of session {} at {} carries {} payload bytes", event.session_id, event.timestamp,
                         event.payload.size()));
  // Other event types are only logged. Their 0 means no braids were stored and is not an error.
  if (event.event_type != peers::SessionEventType::Ended) co_return std::size_t{0};

  const std::string session_id = event.session_id;
  // May run more than once under the retry options, and each run asks for the client again, so a
  // later attempt can use a renewed connection. It captures by reference, which works because
  // session_id and the lambda live in this coroutine's frame until the call has been awaited.
  auto attempt = [&]() -> EventResult<std::optional<compression::Session>> {
    auto connecting = connected_client();
    auto client = co_await std::move(connecting);
    if (!client) co_return tl::unexpected(std::move(client.error()));
    auto fetching = client->get_session(session_id);
    co_return co_await std::move(fetching);
  };
  // breaker_ belongs to the handler, not to the call, so its state carries over from one event to
  // the next.
  auto call = peers::resilient_peer_call<std::optional<compression::Session>>(options_.peer.retry, breaker_,
                                                                                std::string(kPeer), attempt);
  auto session = co_await std::move(call);
  if (!session) co_return tl::unexpected(std::move(session.error()));
  // The call itself succeeded but the service has no such session. Testing this outside the
  // attempt keeps an unknown session from being handled as a failed call to the peer.
  if (!*session) {
    co_return tl::unexpected(IntegrationError::text(
        Kind::EventProcessing, fmt::format("session {} is unknown to the session events service", session_id)));
  }
  co_return compress_and_store(**session);
}

// Contains no suspension point: once begun, it runs through compression and all puts before the
// coroutine can yield, so a stop takes effect only afterwards.
tl::expected<std::size_t, IntegrationError> EventHandler::compress_and_store(const compression::Session& session) {
  auto result = engine_->compress(session, core::memory::unlimited());  // no client's memory to draw on
  if (!result) return tl::unexpected(IntegrationError::compression(result.error()));
  std::size_t stored = 0;
  // The braids are reached through pointers obtained from result, which therefore has to stay
  // alive for the whole loop.
  for (const auto* braid : result->braids()) {
    // Events come from the session events service, on behalf of no client
    // connection: there is no client's memory to draw on.
    if (auto put = store_->put(*braid, core::memory::unlimited()); !put) {
      // Braids already put are not taken back. If the second of three fails, the first remains in
      // the store, the third is not tried, and the caller gets the error instead of a count.
      return tl::unexpected(IntegrationError::from_store(put.error()));
    }
    ++stored;
  }
  log::event(core::trace::Level::info, kTarget, fmt::format("Compressed session {}: {} braids stored", session.id, stored));
  return stored;
}

}  // namespace corvane::integration::listener
