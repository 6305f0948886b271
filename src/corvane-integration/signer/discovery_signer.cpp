/*
 * Signs braids and checks their signatures through a signing peer found by discovery, keeping one
 * current client that can be replaced while the signer lives. The public entry points open a trace
 * span and hand the work to a matching `_body` coroutine that runs inside it. Signing and
 * verification share one path: an attempt takes a connected client from the slot, reconnecting
 * through a new lookup if needed, and the resilient call runs that attempt under the retry
 * settings and the shared breaker. A failed lookup therefore counts as a failed attempt, just like
 * a failed request.
 */
#include "corvane-integration/signer/discovery_signer.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "corvane-core/trace/span.hpp"
#include "corvane-core/trace/task_executor.hpp"

#include "corvane-integration/log/event.hpp"
#include "corvane-integration/peers/peer_lookup.hpp"
#include "corvane-integration/peers/resilient_peer_call.hpp"

namespace corvane::integration::signer {

namespace {
constexpr std::string_view kTarget = "corvane_integration::signer";
constexpr std::string_view kPeer = "signing";
using errors::IntegrationError;
using core::identity::Capability;

// The first connection and each replacement both come through here, so they look for the same
// capability under the same settings.
SignResult<RpcSigningClient> discover_and_connect(discovery::DiscoveryBackend discovery,
                                                  peers::PeerSettings settings) {
  const peers::LookupEvents events{kTarget, "", "Found signing service"};
  const Capability capability(Capability::Kind::Signing);
  return peers::discover_and_connect<RpcSigningClient>(std::move(discovery), capability, std::move(settings), events);
}
}  // namespace

// The breaker reads `settings_`, not the parameter, which has been moved from by then; this relies
// on `settings_` being declared before `breaker_`.
DiscoverySigner::DiscoverySigner(discovery::DiscoveryBackend discovery, peers::PeerSettings settings,
                                 RpcSigningClient client)
    : discovery_(std::move(discovery)),
      settings_(std::move(settings)),
      breaker_(settings_.breaker_threshold, settings_.breaker_cooldown),
      client_(std::move(client)) {}

SignResult<std::shared_ptr<DiscoverySigner>> DiscoverySigner::create(discovery::DiscoveryBackend discovery,
                                                                     peers::PeerSettings settings) {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "new");
  return core::trace::in_span(std::move(span), create_body(std::move(discovery), std::move(settings)));
}

SignResult<std::shared_ptr<DiscoverySigner>> DiscoverySigner::create_body(discovery::DiscoveryBackend discovery,
                                                                          peers::PeerSettings settings) {
  log::event(core::trace::Level::debug, kTarget, "Discovering signing service");
  // Passes copies, because the signer built below takes the originals and needs them for later
  // lookups.
  auto connecting = discover_and_connect(discovery, settings);
  auto client = co_await std::move(connecting);
  if (!client) co_return tl::unexpected(std::move(client.error()));
  co_return std::make_shared<DiscoverySigner>(std::move(discovery), std::move(settings), std::move(*client));
}

// Returns by value: a client taken before a reconnect is not switched to the new connection.
RpcSigningClient DiscoverySigner::client() const { return client_.get(); }

// Does a new lookup whenever it is called, without checking whether the current connection still
// works.
SignResult<void> DiscoverySigner::reconnect() {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "reconnect");
  return core::trace::in_span(std::move(span), reconnect_body());
}

SignResult<void> DiscoverySigner::reconnect_body() {
  log::event(core::trace::Level::warn, kTarget, "Signing service connection lost, looking it up again");
  auto connecting = discover_and_connect(discovery_, settings_);
  auto client = co_await std::move(connecting);
  if (!client) co_return tl::unexpected(std::move(client.error()));
  // Reached only after the new client has connected; on failure the slot keeps the old client and
  // a later attempt can look again.
  client_.set(std::move(*client));
  co_return tl::expected<void, IntegrationError>{};
}

// The callback holds a bare `this`, so the signer must outlive the awaited result.
SignResult<RpcSigningClient> DiscoverySigner::connected_client() {
  return client_.connected([this] { return reconnect(); });
}

SignResult<core::witness::Witness> DiscoverySigner::sign_braid(core::braid::Braid braid) {
  // The span copies the identifier before the braid is moved into the body on the next line.
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "sign_braid", {{"braid_id", braid.id.str()}});
  return core::trace::in_span(std::move(span), sign_braid_body(std::move(braid)));
}

SignResult<core::witness::Witness> DiscoverySigner::sign_braid_body(core::braid::Braid braid) {
  const std::string braid_id = braid.id.str();
  const std::string data_hash = braid.data_hash.str();
  // Captures by reference are enough, since this frame stays suspended until the resilient call
  // ends. The strings are passed on as copies, so a retry sends the same values as the first
  // attempt.
  auto attempt = [&]() -> SignResult<PeerSignature> {
    auto connecting = connected_client();
    auto client = co_await std::move(connecting);
    if (!client) co_return tl::unexpected(std::move(client.error()));
    auto signing = client->sign_braid(braid_id, data_hash);
    co_return co_await std::move(signing);
  };
  auto call = peers::resilient_peer_call<PeerSignature>(settings_.retry, breaker_, std::string(kPeer), attempt);
  auto signed_by = co_await std::move(call);
  if (!signed_by) co_return tl::unexpected(std::move(signed_by.error()));
  core::witness::Witness witness;
  // The agent is the identity the peer reported with the signature, already checked by the client
  // to be a valid DID.
  witness.agent = signed_by->signer;
  witness.kind = "signature";
  witness.evidence = std::move(signed_by->signature);
  // Local time once the answer has arrived, so time spent on retries and reconnecting lies before
  // the stamp.
  witness.witnessed_at = core::types::Timestamp(core::types::current_timestamp_nanos());
  witness.encoding = "base64";
  log::event(core::trace::Level::debug, kTarget, fmt::format("Signed braid {} as {}", braid_id, witness.agent.str()));
  co_return witness;
}

SignResult<bool> DiscoverySigner::verify_braid(core::braid::Braid braid) {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "verify_braid", {{"braid_id", braid.id.str()}});
  return core::trace::in_span(std::move(span), verify_braid_body(std::move(braid)));
}

SignResult<bool> DiscoverySigner::verify_braid_body(core::braid::Braid braid) {
  const std::string braid_id = braid.id.str();
  // An unsigned braid is an error rather than `false`, and it is turned away before the peer is
  // contacted, so it uses no attempt and leaves the breaker alone.
  if (!braid.is_signed()) {
    co_return tl::unexpected(IntegrationError::text(IntegrationError::Kind::Verification,
                                                    fmt::format("braid {} carries no signature", braid_id)));
  }
  const std::string data_hash = braid.data_hash.str();
  // The same field `sign_braid_body` fills, so the peer gets back the Base64 text it issued.
  const std::string signature = braid.witness.evidence;
  auto attempt = [&]() -> SignResult<bool> {
    auto connecting = connected_client();
    auto client = co_await std::move(connecting);
    if (!client) co_return tl::unexpected(std::move(client.error()));
    auto verifying = client->verify_braid(braid_id, data_hash, signature);
    co_return co_await std::move(verifying);
  };
  auto call = peers::resilient_peer_call<bool>(settings_.retry, breaker_, std::string(kPeer), attempt);
  auto valid = co_await std::move(call);
  if (!valid) co_return tl::unexpected(std::move(valid.error()));
  // Logged for either verdict: a signature the peer rejects gives "Verified braid" with `valid`
  // "false", and the caller gets `false`, not an error.
  log::event(core::trace::Level::debug, kTarget, fmt::format("Verified braid {}", braid_id),
             {{"valid", *valid ? "true" : "false"}});
  co_return *valid;
}

}  // namespace corvane::integration::signer
