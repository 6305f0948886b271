#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/anchor/rpc_anchoring_client.hpp"
#include "corvane-integration/peers/client_slot.hpp"
#include "corvane-integration/discovery/discovery_backend.hpp"
#include "corvane-integration/resilience/circuit_breaker.hpp"
#include "corvane-store/braid_store.hpp"

namespace corvane::integration::anchor {

// Anchors stored braids through an anchoring peer found by discovery.
//
// Each call runs under the settings' retry policy and a circuit breaker of
// its own: a call that cannot reach the peer (or gets no answer in time) is
// retried, and a lost connection is replaced by a new lookup and connection
// before the next attempt; the peer's refusal ends the call at once.
//
// Thread safety: any number of calls may run at once from any task; the
// current connection is swapped under a lock.
class AnchorManager {
 public:
  // Finds an ambrel offering anchoring and connects to its RPC address.
  static AnchorResult<std::shared_ptr<AnchorManager>> create(discovery::DiscoveryBackend discovery,
                                                             std::shared_ptr<store::BraidStore> store,
                                                             peers::PeerSettings settings = {});

  // Looks the peer up again and replaces the connection.
  AnchorResult<void> reconnect();

  // Anchors the stored braid `braid_id` under the commit `tholk_id`: the
  // braid's content hash goes to the peer. A braid that is not stored is an
  // Anchoring error; the store's failure a Store error.
  AnchorResult<peers::AnchorReceipt> anchor_by_id(std::string braid_id, std::string tholk_id);

  [[nodiscard]] const resilience::CircuitBreaker& breaker() const { return breaker_; }
  // The client in use now.
  [[nodiscard]] RpcAnchoringClient client() const;

  AnchorManager(discovery::DiscoveryBackend discovery, std::shared_ptr<store::BraidStore> store,
                peers::PeerSettings settings, RpcAnchoringClient client);

 private:
  static AnchorResult<std::shared_ptr<AnchorManager>> create_body(discovery::DiscoveryBackend discovery,
                                                                  std::shared_ptr<store::BraidStore> store,
                                                                  peers::PeerSettings settings);
  AnchorResult<void> reconnect_body();
  AnchorResult<peers::AnchorReceipt> anchor_by_id_body(std::string braid_id, std::string tholk_id);
  // The current client; a new one first when the connection is lost.
  AnchorResult<RpcAnchoringClient> connected_client();

  discovery::DiscoveryBackend discovery_;
  std::shared_ptr<store::BraidStore> store_;
  peers::PeerSettings settings_;
  resilience::CircuitBreaker breaker_;
  peers::ClientSlot<RpcAnchoringClient> client_;
};

}  // namespace corvane::integration::anchor
