#pragma once

// One typed call of a peer contract over an RpcChannel: the request is
// written in the contract's compact shape, and the answer must be the
// response variant of the same index. Coroutine templates: include only in
// the client sources.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/errors/integration_error.hpp"
#include "corvane-integration/peers/contract_codec.hpp"
#include "corvane-integration/rpc/rpc_channel.hpp"

namespace corvane::integration::peers {

// The integration error of a failed call to `peer` ("anchoring", "signing",
// "session events"): Timeout when the deadline passed, Connection when the
// connection is shut or lost or the request was not written, Serialization
// when the answer could not be read, Rpc when the peer's RPC layer failed.
[[nodiscard]] errors::IntegrationError from_rpc_failure(std::string_view peer, const rpc::RpcFailure& failure);

// Whether the error is the peer's own answer (it was reached and refused or
// failed the operation), as opposed to a failure to reach it or read it.
// Answers are not retried and do not count against the peer's breaker.
[[nodiscard]] bool is_peer_answer(const errors::IntegrationError& e);

// The error of an answer of the wrong variant.
[[nodiscard]] errors::IntegrationError unexpected_variant(std::string_view peer, std::string_view request,
                                                          std::size_t got);

template <class Request, class Response, std::size_t I>
boost::asio::awaitable<tl::expected<std::variant_alternative_t<I, Response>, errors::IntegrationError>> call_contract(
    std::shared_ptr<rpc::RpcChannel> channel, std::string_view peer, std::string_view request_name, Request request,
    std::chrono::steady_clock::duration deadline) {
  using Error = errors::IntegrationError;
  static_assert(std::variant_size_v<Request> == std::variant_size_v<Response>);
  auto bytes = encode_message(request);
  auto answer = co_await channel->call(std::move(bytes), deadline);
  if (!answer) co_return tl::unexpected(from_rpc_failure(peer, answer.error()));
  auto response = decode_message<Response>(*answer);
  if (!response) co_return tl::unexpected(Error::text(Error::Kind::Serialization, response.error().to_string()));
  if (response->index() != I) co_return tl::unexpected(unexpected_variant(peer, request_name, response->index()));
  co_return std::move(std::get<I>(*response));
}

}  // namespace corvane::integration::peers
