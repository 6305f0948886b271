#pragma once

#include <memory>

#include "corvane-integration/discovery/discovery_backend.hpp"
#include "corvane-integration/resilience/circuit_breaker.hpp"
#include "corvane-integration/signer/rpc_signing_client.hpp"
#include "corvane-integration/peers/client_slot.hpp"
#include "corvane-integration/signer/signer.hpp"

namespace corvane::integration::signer {

// A Signer backed by a signing peer found by discovery.
//
// Each call runs under the settings' retry policy and a circuit breaker of
// its own: a call that cannot reach the peer (or gets no answer in time) is
// retried, and a lost connection is replaced by a new lookup and connection
// before the next attempt; the peer's refusal ends the call at once.
//
// Thread safety: any number of calls may run at once from any task; the
// current connection is swapped under a lock.
class DiscoverySigner final : public Signer {
 public:
  // Finds an ambrel offering signing and connects to its RPC address.
  static SignResult<std::shared_ptr<DiscoverySigner>> create(discovery::DiscoveryBackend discovery,
                                                             peers::PeerSettings settings = {});

  // Looks the peer up again and replaces the connection.
  SignResult<void> reconnect();

  // A witness of kind "signature", encoding "base64", by the signer the peer
  // names, stamped now.
  SignResult<core::witness::Witness> sign_braid(core::braid::Braid braid) override;
  // Asks the peer about the braid's signature witness.
  SignResult<bool> verify_braid(core::braid::Braid braid) override;

  [[nodiscard]] const resilience::CircuitBreaker& breaker() const { return breaker_; }
  [[nodiscard]] RpcSigningClient client() const;

  DiscoverySigner(discovery::DiscoveryBackend discovery, peers::PeerSettings settings, RpcSigningClient client);

 private:
  static SignResult<std::shared_ptr<DiscoverySigner>> create_body(discovery::DiscoveryBackend discovery,
                                                                  peers::PeerSettings settings);
  SignResult<void> reconnect_body();
  SignResult<core::witness::Witness> sign_braid_body(core::braid::Braid braid);
  SignResult<bool> verify_braid_body(core::braid::Braid braid);
  SignResult<RpcSigningClient> connected_client();

  discovery::DiscoveryBackend discovery_;
  peers::PeerSettings settings_;
  resilience::CircuitBreaker breaker_;
  peers::ClientSlot<RpcSigningClient> client_;
};

}  // namespace corvane::integration::signer
