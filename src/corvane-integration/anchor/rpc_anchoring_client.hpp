#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/errors/integration_error.hpp"
#include "corvane-integration/peers/anchoring_contract.hpp"
#include "corvane-integration/peers/peer_settings.hpp"
#include "corvane-integration/rpc/rpc_channel.hpp"

namespace corvane::integration::anchor {

template <class T>
using AnchorResult = boost::asio::awaitable<tl::expected<T, errors::IntegrationError>>;

// The typed client of one anchoring peer over one connection. Every call has
// the settings' deadline. Failures to reach the peer are Connection, Timeout,
// Rpc or Serialization errors; the peer's own refusals are Anchoring errors.
// Copies share the connection, which does not reconnect once lost.
//
// Thread safety: calls may be made from any task on any thread.
class RpcAnchoringClient {
 public:
  // Connects to "host:port" within the settings' connect limit.
  static AnchorResult<RpcAnchoringClient> connect(std::string addr, peers::PeerSettings settings = {});

  AnchorResult<bool> health() const;
  // Anchors the braid with this content hash under the commit `tholk_id`.
  // The receipt must name the braid asked for.
  AnchorResult<peers::AnchorReceipt> anchor(std::string braid_id, std::string data_hash, std::string tholk_id) const;
  // Whether the peer holds an anchor of the braid.
  AnchorResult<bool> verify(std::string braid_id) const;
  // The braid's anchors; every one must name that braid.
  AnchorResult<std::vector<peers::AnchorInfo>> get_anchors(std::string braid_id) const;

  // False once the connection is lost.
  [[nodiscard]] bool is_connected() const { return !channel_->is_broken(); }
  [[nodiscard]] const std::string& address() const { return channel_->address(); }

 private:
  static AnchorResult<RpcAnchoringClient> connect_body(std::string addr, peers::PeerSettings settings);
  RpcAnchoringClient(std::shared_ptr<rpc::RpcChannel> channel, peers::PeerSettings settings)
      : channel_(std::move(channel)), settings_(std::move(settings)) {}
  std::shared_ptr<rpc::RpcChannel> channel_;
  peers::PeerSettings settings_;
};

}  // namespace corvane::integration::anchor
