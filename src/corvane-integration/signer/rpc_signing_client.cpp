/*
 * Speaks the signing contract to one peer over one RPC channel. Each request method builds its
 * request, sends it with `call_contract` under the configured call deadline, and turns the answer
 * into a plain value or an `IntegrationError`. Failures come in layers, checked in order: the call
 * itself, then an error text in the answer where that answer has one, then contents that cannot be
 * used. Nothing is retried here, and since a channel does not reconnect, a client whose connection
 * is lost has to be replaced by a new one from `connect`.
 */
#include "corvane-integration/signer/rpc_signing_client.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "corvane-core/trace/span.hpp"
#include "corvane-core/trace/task_executor.hpp"

#include "corvane-core/entities/base64_fault.hpp"
#include "corvane-core/hash/base64.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-integration/peers/contract_call.hpp"

namespace corvane::integration::signer {

namespace {
constexpr std::string_view kTarget = "corvane_integration::signer::client";
constexpr std::string_view kPeer = "signing";
using errors::IntegrationError;
using Kind = IntegrationError::Kind;
using Request = peers::SigningRpcRequest;
using Response = peers::SigningRpcResponse;

// For answers that arrived but report an error or cannot be used; errors of the call itself are
// passed on as `call_contract` gave them.
IntegrationError failed(Kind kind, std::string text) { return IntegrationError::text(kind, std::move(text)); }
}  // namespace

SignResult<RpcSigningClient> RpcSigningClient::connect(std::string addr, peers::PeerSettings settings) {
  // The address is copied into the span before the next line moves it away.
  auto span = core::trace::Span::open(core::trace::Level::info, kTarget, "connect", {{"addr", addr}});
  return core::trace::in_span(std::move(span), connect_body(std::move(addr), std::move(settings)));
}

SignResult<RpcSigningClient> RpcSigningClient::connect_body(std::string addr, peers::PeerSettings settings) {
  log::event(core::trace::Level::debug, kTarget, fmt::format("Connecting to signing service at {}", addr));
  // `addr` is passed as a copy because the log line after the connection still needs it. The limit
  // covers name resolution as well as the TCP connection.
  auto opening = rpc::RpcChannel::connect(addr, settings.connect_limit);
  auto channel = co_await std::move(opening);
  // The channel reports plain text, such as "invalid socket address syntax" or a timeout; here it
  // becomes a connection error that names the peer.
  if (!channel) co_return tl::unexpected(IntegrationError::connection(std::string(kPeer), channel.error()));
  log::event(core::trace::Level::debug, kTarget, fmt::format("Connected to signing service at {}", addr));
  co_return RpcSigningClient(std::move(*channel), std::move(settings));
}

// A peer that answers "not healthy" gives `false`; an error means that no usable answer came.
SignResult<bool> RpcSigningClient::health() const {
  Request request = peers::signing_request::Health{};
  // The number fixes which kind of answer comes back: with 4 it has `healthy`, with 1 in
  // `current_did` it has `did`. It has to match the request built above.
  auto pending = peers::call_contract<Request, Response, 4>(channel_, kPeer, "Health", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return answer->healthy;
}

SignResult<core::agents::Did> RpcSigningClient::current_did() const {
  Request request = peers::signing_request::CurrentDid{};
  auto pending = peers::call_contract<Request, Response, 1>(channel_, kPeer, "CurrentDid", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  core::agents::Did did(std::move(answer->did));
  // The peer's text is checked before it leaves this class, so a caller that gets a value holds a
  // valid DID.
  if (!did.is_valid()) {
    co_return tl::unexpected(failed(Kind::Signing, fmt::format("the signing service named {} as its identity, which "
                                                               "is not a DID",
                                                               did.debug())));
  }
  co_return did;
}

// An empty optional means the peer answered without an error but gave no document. The identifier
// is sent as given, without a validity check.
SignResult<std::optional<std::string>> RpcSigningClient::resolve_did(std::string did) const {
  Request request = peers::signing_request::ResolveDid{std::move(did)};
  auto pending = peers::call_contract<Request, Response, 2>(channel_, kPeer, "ResolveDid", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // The error is looked at first, so it wins even if a document came with it.
  if (answer->error) co_return tl::unexpected(failed(Kind::Signing, std::move(*answer->error)));
  co_return std::move(answer->document);
}

SignResult<PeerSignature> RpcSigningClient::sign_braid(std::string braid_id, std::string data_hash) const {
  Request request = peers::signing_request::SignBraid{std::move(braid_id), std::move(data_hash)};
  auto pending = peers::call_contract<Request, Response, 3>(channel_, kPeer, "SignBraid", std::move(request),
                                                            settings_.call_deadline);
  // The deadline applies to this one request. Under the signer's retries each attempt gets a full
  // one, so three attempts can wait up to three deadlines, besides any reconnecting.
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (answer->error) co_return tl::unexpected(failed(Kind::Signing, std::move(*answer->error)));
  // A missing signature and an empty one are treated alike, so a returned `PeerSignature` holds
  // some text.
  if (!answer->signature || answer->signature->empty()) {
    co_return tl::unexpected(failed(Kind::Signing, "the signing service answered no signature"));
  }
  // The decoded bytes are discarded: decoding serves only as a check, and the signature is passed
  // on as Base64 text, which the witness then declares as its encoding.
  if (!core::hash::base64_decode_canonical(*answer->signature)) {
    co_return tl::unexpected(failed(Kind::Signing, "the signing service answered a signature that is not Base64: " +
                                                       core::entities::describe_base64_fault(*answer->signature)));
  }
  // A missing signer is passed through the same validity check as a named one, as an empty string.
  core::agents::Did signer(answer->signer.value_or(std::string()));
  if (!signer.is_valid()) {
    co_return tl::unexpected(failed(
        Kind::Signing, fmt::format("the signing service named {} as the signer, which is not a DID", signer.debug())));
  }
  // The signature is moved only here, since the checks above and their error text still read it.
  co_return PeerSignature{std::move(*answer->signature), std::move(signer)};
}

SignResult<bool> RpcSigningClient::verify_braid(std::string braid_id, std::string data_hash,
                                                std::string signature) const {
  Request request = peers::signing_request::VerifyBraid{std::move(braid_id), std::move(data_hash), std::move(signature)};
  auto pending = peers::call_contract<Request, Response, 0>(channel_, kPeer, "VerifyBraid", std::move(request),
                                                            settings_.call_deadline);
  auto answer = co_await std::move(pending);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // The peer failing to verify is an error of kind `Verification`; a signature it examined and
  // found wrong is the value `false` below. Callers must keep the two apart.
  if (answer->error) co_return tl::unexpected(failed(Kind::Verification, std::move(*answer->error)));
  co_return answer->valid;
}

}  // namespace corvane::integration::signer
