#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-compression/compression_engine.hpp"
#include "corvane-integration/discovery/discovery_backend.hpp"
#include "corvane-integration/listener/rpc_session_events_client.hpp"
#include "corvane-integration/peers/client_slot.hpp"
#include "corvane-integration/resilience/circuit_breaker.hpp"
#include "corvane-store/braid_store.hpp"

namespace corvane::integration::net {
class StopSignal;
}  // namespace corvane::integration::net

namespace corvane::integration::listener {

// Turns the sessions that a session-events peer reports as ended into
// braids: it polls the peer for events, fetches each ended session,
// compresses it and stores the braids.
//
// Fetching a session runs under the settings' retry policy and a circuit
// breaker of its own; a lost connection is replaced by a new lookup and
// connection before the next attempt.
//
// Thread safety: stop() may be called from any thread; the other operations
// from any task, with at most one start() running.
class EventHandler {
 public:
  struct Options {
    peers::PeerSettings peer;
    // The pause between two polls of the peer, and after a failed one.
    std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(1);
    // The kinds to ask for; empty asks for every kind.
    std::vector<peers::SessionEventType> event_types;
  };

  // Finds an ambrel offering session events and connects to its RPC
  // address.
  static EventResult<std::shared_ptr<EventHandler>> create(discovery::DiscoveryBackend discovery,
                                                           std::shared_ptr<store::BraidStore> store,
                                                           std::shared_ptr<const compression::CompressionEngine> engine,
                                                           Options options);

  // Polls and processes events, in the order the peer gives them, until
  // stop(). A failed poll or event is logged at ERROR and the loop goes on;
  // after a failed poll the peer is looked up again.
  boost::asio::awaitable<void> start();
  // Ends start() at its next wait, or at once while it waits for the peer.
  void stop();

  // Looks the peer up again and replaces the connection.
  EventResult<void> reconnect();

  // An Ended event: the session is fetched, compressed and its braids
  // stored; the number stored. Any other kind: nothing to do, 0.
  EventResult<std::size_t> process_event(peers::SessionEvent event);

  // Compresses the session and stores every braid of the result (a summary
  // last); the number stored. A discarded session stores none.
  tl::expected<std::size_t, errors::IntegrationError> compress_and_store(const compression::Session& session);

  [[nodiscard]] const resilience::CircuitBreaker& breaker() const { return breaker_; }
  [[nodiscard]] RpcSessionEventsClient client() const;

  EventHandler(discovery::DiscoveryBackend discovery, std::shared_ptr<store::BraidStore> store,
               std::shared_ptr<const compression::CompressionEngine> engine, Options options,
               RpcSessionEventsClient client);
  ~EventHandler();

 private:
  static EventResult<std::shared_ptr<EventHandler>> create_body(
      discovery::DiscoveryBackend discovery, std::shared_ptr<store::BraidStore> store,
      std::shared_ptr<const compression::CompressionEngine> engine, Options options);
  boost::asio::awaitable<void> start_body();
  EventResult<void> reconnect_body();
  EventResult<std::size_t> process_event_body(peers::SessionEvent event);
  EventResult<RpcSessionEventsClient> connected_client();
  // One poll and the processing of what it brought; false when it failed.
  boost::asio::awaitable<bool> poll_once();

  discovery::DiscoveryBackend discovery_;
  std::shared_ptr<store::BraidStore> store_;
  std::shared_ptr<const compression::CompressionEngine> engine_;
  Options options_;
  resilience::CircuitBreaker breaker_;
  std::unique_ptr<net::StopSignal> stop_;
  peers::ClientSlot<RpcSessionEventsClient> client_;
};

}  // namespace corvane::integration::listener
