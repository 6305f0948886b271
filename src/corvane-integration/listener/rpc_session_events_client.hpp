#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-compression/session.hpp"
#include "corvane-integration/errors/integration_error.hpp"
#include "corvane-integration/peers/peer_settings.hpp"
#include "corvane-integration/peers/session_events_contract.hpp"
#include "corvane-integration/rpc/rpc_channel.hpp"

namespace corvane::integration::listener {

template <class T>
using EventResult = boost::asio::awaitable<tl::expected<T, errors::IntegrationError>>;

// The typed client of one session-events peer over one connection. Every
// call has the settings' deadline. Failures to reach the peer are
// Connection, Timeout, Rpc or Serialization errors; a refused subscription
// is a Subscription error, a refused or unreadable session an
// EventProcessing error. Copies share the connection, which does not
// reconnect once lost.
//
// Thread safety: calls may be made from any task on any thread.
class RpcSessionEventsClient {
 public:
  static EventResult<RpcSessionEventsClient> connect(std::string addr, peers::PeerSettings settings = {});

  EventResult<bool> health() const;
  // The recorded session, read from the peer's JSON text; nothing when the
  // peer does not know it. The session must be the one asked for.
  EventResult<std::optional<compression::Session>> get_session(std::string session_id) const;
  // The events of the given kinds (every kind when empty) since the last
  // call.
  EventResult<std::vector<peers::SessionEvent>> subscribe(std::vector<peers::SessionEventType> event_types) const;

  [[nodiscard]] bool is_connected() const { return !channel_->is_broken(); }
  [[nodiscard]] const std::string& address() const { return channel_->address(); }

 private:
  static EventResult<RpcSessionEventsClient> connect_body(std::string addr, peers::PeerSettings settings);
  RpcSessionEventsClient(std::shared_ptr<rpc::RpcChannel> channel, peers::PeerSettings settings)
      : channel_(std::move(channel)), settings_(std::move(settings)) {}
  std::shared_ptr<rpc::RpcChannel> channel_;
  peers::PeerSettings settings_;
};

}  // namespace corvane::integration::listener
