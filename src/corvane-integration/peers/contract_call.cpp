/*
 * Turns the ways a peer call can fail into integration errors and decides which of those errors
 * are the peer's own answers. call_contract uses the first part to build its result, and
 * resilient_peer_call uses the second to end a call at once instead of retrying.
 */
#include "corvane-integration/peers/contract_call.hpp"

#include <fmt/format.h>

namespace corvane::integration::peers {

using errors::IntegrationError;
using Kind = IntegrationError::Kind;

IntegrationError from_rpc_failure(std::string_view peer, const rpc::RpcFailure& failure) {
  switch (failure.kind) {
    case rpc::RpcFailure::Kind::Deadline:
      return IntegrationError::text(Kind::Timeout, fmt::format("{} call: {}", peer, failure.text));
    case rpc::RpcFailure::Kind::Unreadable: return IntegrationError::text(Kind::Serialization, failure.text);
    case rpc::RpcFailure::Kind::Peer: return IntegrationError::text(Kind::Rpc, failure.text);
    case rpc::RpcFailure::Kind::Shut:
    case rpc::RpcFailure::Kind::NotWritten:
    // Shut, NotWritten and Lost leave the switch together and become the connection error below,
    // which carries the peer's name.
    case rpc::RpcFailure::Kind::Lost: break;
  }
  return IntegrationError::connection(std::string(peer), failure.text);
}

bool is_peer_answer(const IntegrationError& e) {
  switch (e.kind) {
    case Kind::Anchoring:
    case Kind::Signing:
    case Kind::Verification:
    case Kind::EventProcessing:
    case Kind::Subscription: return true;
    // Includes Rpc, so an answer of the wrong variant is handled like a failed attempt, not like a
    // refusal.
    default: return false;
  }
}

IntegrationError unexpected_variant(std::string_view peer, std::string_view request, std::size_t got) {
  return IntegrationError::text(
      Kind::Rpc, fmt::format("the {} service answered {} with response variant {}", peer, request, got));
}

}  // namespace corvane::integration::peers
