/*
 * Sends typed requests to an anchoring peer over a shared channel and turns each answer into a
 * value or an error. A client first comes from connecting, since its constructor is private. Each
 * request then goes through the contract call, whose failure is passed on unchanged. Apart from
 * the health query, an error reported inside the answer becomes an Anchoring error before any
 * other field is read, and answers that name a braid are compared with the one asked for.
 */
#include "corvane-integration/anchor/rpc_anchoring_client.hpp"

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
#include "corvane-integration/peers/contract_call.hpp"

namespace corvane::integration::anchor {

namespace {
constexpr std::string_view kTarget = "corvane_integration::anchor::client";
constexpr std::string_view kPeer = "anchoring";
using errors::IntegrationError;
using Request = peers::AnchoringRpcRequest;
using Response = peers::AnchoringRpcResponse;

// Used for an answer that did arrive but cannot be accepted, be it the peer's own error text or a
// reply that fails a check made here.
IntegrationError refused(std::string text) { return IntegrationError::text(IntegrationError::Kind::Anchoring, std::move(text)); }
}  // namespace

AnchorResult<RpcAnchoringClient> RpcAnchoringClient::connect(std::string addr, peers::PeerSettings settings) {
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "connect", {{"addr", addr}});
  return core::trace::in_span(std::move(span), connect_body(std::move(addr), std::move(settings)));
}

AnchorResult<RpcAnchoringClient> RpcAnchoringClient::connect_body(std::string addr, peers::PeerSettings settings) {
  log::event(core::trace::Level::debug, kTarget, fmt::format("Connecting to anchoring service at {}", addr));
  // addr is not moved, because the log line after the await still names it.
  auto opening = rpc::RpcChannel::connect(addr, settings.connect_limit);
  auto channel = co_await std::move(opening);
  if (!channel) co_return tl::unexpected(IntegrationError::connection(std::string(kPeer), channel.error()));
  log::event(core::trace::Level::debug, kTarget, fmt::format("Connected to anchoring service at {}", addr));
  // The client keeps the settings because each later call takes its deadline from them; the
  // connect limit is used only for the opening above.
  co_return RpcAnchoringClient(std::move(*channel), std::move(settings));
}

AnchorResult<bool> RpcAnchoringClient::health() const {
  Request request = peers::anchoring_request::Health{};
  auto pending = peers::call_contract<Request, Response, 0>(channel_, kPeer, "Health", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // A peer that answers but reports itself unhealthy gives a successful false, not an error, so a
  // caller has to look at both the result and its value.
  co_return answer->healthy;
}

AnchorResult<peers::AnchorReceipt> RpcAnchoringClient::anchor(std::string braid_id, std::string data_hash,
                                                              std::string tholk_id) const {
  // braid_id is copied while the other two are moved, because the receipt is compared with it
  // after the await.
  Request request = peers::anchoring_request::Anchor{braid_id, std::move(data_hash), std::move(tholk_id)};
  auto pending = peers::call_contract<Request, Response, 1>(channel_, kPeer, "Anchor", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // The error is looked at before the receipt: if an answer carries both, the refusal wins and the
  // receipt is dropped.
  if (answer->error) co_return tl::unexpected(refused(std::move(*answer->error)));
  if (!answer->receipt) co_return tl::unexpected(refused("the anchoring service answered no receipt"));
  // Keeps a caller from taking another braid's receipt as its own: anchoring "b1" and getting a
  // receipt for "b2" is an Anchoring error, even though the peer reported success.
  if (answer->receipt->braid_id != braid_id) {
    co_return tl::unexpected(refused(fmt::format("the anchoring service answered a receipt for {} when {} was anchored",
                                                 answer->receipt->braid_id, braid_id)));
  }
  co_return std::move(*answer->receipt);
}

AnchorResult<bool> RpcAnchoringClient::verify(std::string braid_id) const {
  // The id can be moved here, unlike in the calls that compare it with the answer afterwards.
  Request request = peers::anchoring_request::Verify{std::move(braid_id)};
  auto pending = peers::call_contract<Request, Response, 2>(channel_, kPeer, "Verify", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (answer->error) co_return tl::unexpected(refused(std::move(*answer->error)));
  co_return answer->anchored;
}

AnchorResult<std::vector<peers::AnchorInfo>> RpcAnchoringClient::get_anchors(std::string braid_id) const {
  Request request = peers::anchoring_request::GetAnchors{braid_id};
  auto pending = peers::call_contract<Request, Response, 3>(channel_, kPeer, "GetAnchors", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (answer->error) co_return tl::unexpected(refused(std::move(*answer->error)));
  // One entry for another braid rejects the whole list; nothing is filtered out. An empty list
  // passes the loop and is returned as a success.
  for (const auto& info : answer->anchors) {
    if (info.braid_id != braid_id) {
      co_return tl::unexpected(refused(
          fmt::format("the anchoring service answered an anchor of {} when {} was asked for", info.braid_id, braid_id)));
    }
  }
  // The explicit move matters: a member reached through answer is not moved implicitly on return,
  // so the list would otherwise be copied.
  co_return std::move(answer->anchors);
}

}  // namespace corvane::integration::anchor
