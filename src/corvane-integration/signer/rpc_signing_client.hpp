#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-core/agents/did.hpp"
#include "corvane-integration/errors/integration_error.hpp"
#include "corvane-integration/peers/peer_settings.hpp"
#include "corvane-integration/peers/signing_contract.hpp"
#include "corvane-integration/rpc/rpc_channel.hpp"
#include "corvane-integration/signer/signer.hpp"

namespace corvane::integration::signer {

// A signature as the signing peer made it: standard padded Base64 (checked)
// and the identifier that signed (checked to be a DID).
struct PeerSignature {
  std::string signature;
  core::agents::Did signer;
  friend bool operator==(const PeerSignature&, const PeerSignature&) = default;
};

// The typed client of one signing peer over one connection. Every call has
// the settings' deadline. Failures to reach the peer are Connection,
// Timeout, Rpc or Serialization errors; the peer's refusals and answers that
// fail the checks are Signing errors (Verification for verify_braid).
// Copies share the connection, which does not reconnect once lost.
//
// Thread safety: calls may be made from any task on any thread.
class RpcSigningClient {
 public:
  static SignResult<RpcSigningClient> connect(std::string addr, peers::PeerSettings settings = {});

  SignResult<bool> health() const;
  // The identifier the peer signs for; it must be a DID.
  SignResult<core::agents::Did> current_did() const;
  // The identifier's document as JSON text; nothing when the peer knows none.
  SignResult<std::optional<std::string>> resolve_did(std::string did) const;
  SignResult<PeerSignature> sign_braid(std::string braid_id, std::string data_hash) const;
  SignResult<bool> verify_braid(std::string braid_id, std::string data_hash, std::string signature) const;

  [[nodiscard]] bool is_connected() const { return !channel_->is_broken(); }
  [[nodiscard]] const std::string& address() const { return channel_->address(); }

 private:
  static SignResult<RpcSigningClient> connect_body(std::string addr, peers::PeerSettings settings);
  RpcSigningClient(std::shared_ptr<rpc::RpcChannel> channel, peers::PeerSettings settings)
      : channel_(std::move(channel)), settings_(std::move(settings)) {}
  std::shared_ptr<rpc::RpcChannel> channel_;
  peers::PeerSettings settings_;
};

}  // namespace corvane::integration::signer
