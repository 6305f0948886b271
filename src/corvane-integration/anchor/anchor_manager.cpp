/*
 * Anchors stored braids at a remote peer: the braid's content hash is read from the store once,
 * then sent through a client that discovery supplied, under a retry policy and a circuit breaker.
 * Creation and reconnecting share one lookup; creation yields a manager only after a client is
 * connected, and reconnecting puts the new client into the slot that later attempts read. The
 * public operations that wait on the peer open a trace span and hand it over together with the
 * coroutine that does the work.
 */
#include "corvane-integration/anchor/anchor_manager.hpp"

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

namespace corvane::integration::anchor {

namespace {
constexpr std::string_view kTarget = "corvane_integration::anchor::manager";
using errors::IntegrationError;
using core::identity::Capability;

AnchorResult<RpcAnchoringClient> discover_and_connect(discovery::DiscoveryBackend discovery,
                                                      peers::PeerSettings settings) {
  const peers::LookupEvents events{kTarget, "Discovering anchoring service", "Found anchoring service"};
  const Capability capability(Capability::Kind::Anchoring);
  return peers::discover_and_connect<RpcAnchoringClient>(std::move(discovery), capability, std::move(settings), events);
}
}  // namespace

// breaker_ is built from settings_ and not from the parameter, which has been moved from by then.
// This relies on settings_ being declared before breaker_ in the class, as members are initialised
// in declaration order.
AnchorManager::AnchorManager(discovery::DiscoveryBackend discovery, std::shared_ptr<store::BraidStore> store,
                             peers::PeerSettings settings, RpcAnchoringClient client)
    : discovery_(std::move(discovery)),
      store_(std::move(store)),
      settings_(std::move(settings)),
      breaker_(settings_.breaker_threshold, settings_.breaker_cooldown),
      client_(std::move(client)) {}

AnchorResult<std::shared_ptr<AnchorManager>> AnchorManager::create(discovery::DiscoveryBackend discovery,
                                                                   std::shared_ptr<store::BraidStore> store,
                                                                   peers::PeerSettings settings) {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "new");
  return core::trace::in_span(std::move(span), create_body(std::move(discovery), std::move(store), std::move(settings)));
}

AnchorResult<std::shared_ptr<AnchorManager>> AnchorManager::create_body(discovery::DiscoveryBackend discovery,
                                                                        std::shared_ptr<store::BraidStore> store,
                                                                        peers::PeerSettings settings) {
  // Both arguments are passed as copies because the manager built below keeps the originals;
  // moving them here would leave it with moved-from values for its later reconnects.
  auto connecting = discover_and_connect(discovery, settings);
  auto client = co_await std::move(connecting);
  if (!client) co_return tl::unexpected(std::move(client.error()));
  co_return std::make_shared<AnchorManager>(std::move(discovery), std::move(store), std::move(settings),
                                            std::move(*client));
}

RpcAnchoringClient AnchorManager::client() const { return client_.get(); }

AnchorResult<void> AnchorManager::reconnect() {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "reconnect");
  return core::trace::in_span(std::move(span), reconnect_body());
}

AnchorResult<void> AnchorManager::reconnect_body() {
  auto connecting = discover_and_connect(discovery_, settings_);
  auto client = co_await std::move(connecting);
  // A failed lookup returns before the slot is touched, so the previous client stays in place.
  if (!client) co_return tl::unexpected(std::move(client.error()));
  client_.set(std::move(*client));
  co_return tl::expected<void, IntegrationError>{};
}

AnchorResult<RpcAnchoringClient> AnchorManager::connected_client() {
  // The callback holds a bare this, so the manager must stay alive until the awaited result has
  // arrived.
  return client_.connected([this] { return reconnect(); });
}

AnchorResult<peers::AnchorReceipt> AnchorManager::anchor_by_id(std::string braid_id, std::string tholk_id) {
  // The span is opened in a statement of its own so that it reads both ids before they are moved
  // into the body; inside one call expression that order would not be guaranteed.
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "anchor_by_id",
                                      {{"braid_id", braid_id}, {"tholk_id", tholk_id}});
  return core::trace::in_span(std::move(span), anchor_by_id_body(std::move(braid_id), std::move(tholk_id)));
}

AnchorResult<peers::AnchorReceipt> AnchorManager::anchor_by_id_body(std::string braid_id, std::string tholk_id) {
  // Anchoring is this process's own call to its peer, on behalf of no
  // client connection: it has no client's memory to draw on.
  auto stored = store_->get(core::types::BraidId(braid_id), core::memory::unlimited());
  // The outer result carries the store's own failure, the inner one an absent braid. Both end the
  // call before the retry policy and the breaker come in, so neither is retried or counted against
  // the peer.
  if (!stored) co_return tl::unexpected(IntegrationError::from_store(stored.error()));
  if (!*stored) {
    co_return tl::unexpected(IntegrationError::text(IntegrationError::Kind::Anchoring,
                                                    fmt::format("braid {} is not stored", braid_id)));
  }
  // Taken once ahead of the attempts, so that each retry sends the same hash without reading the
  // store again.
  const std::string data_hash = (*stored)->data_hash.str();
  // The captures refer to this coroutine's frame, which lasts until the final co_await completes,
  // so an attempt must not be detached from it. The ids and the hash are passed on without being
  // moved, since a second attempt needs them again.
  auto attempt = [&]() -> AnchorResult<peers::AnchorReceipt> {
    // The client is fetched inside the attempt, not once before the first, so that a retry after a
    // lost connection can use the replacement.
    auto connecting = connected_client();
    auto client = co_await std::move(connecting);
    if (!client) co_return tl::unexpected(std::move(client.error()));
    auto anchoring = client->anchor(braid_id, data_hash, tholk_id);
    co_return co_await std::move(anchoring);
  };
  // The breaker belongs to the manager and not to the call: its state carries over from one
  // anchoring to the next and is shared by concurrent ones.
  auto call = peers::resilient_peer_call<peers::AnchorReceipt>(settings_.retry, breaker_, "anchoring", attempt);
  co_return co_await std::move(call);
}

}  // namespace corvane::integration::anchor
