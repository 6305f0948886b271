#pragma once

// A call to a peer under its retry policy and circuit breaker, where only
// the failures to reach the peer or read its answer are retried and counted:
// the peer's own answer, a refusal included, ends the call at once and
// counts as the peer being reachable. Coroutine template (Asio's timer):
// include only in the client sources.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/peers/contract_call.hpp"
#include "corvane-integration/resilience/resilient_call.hpp"

namespace corvane::integration::peers {

// `attempt` is called once per attempt and returns
// awaitable<tl::expected<T, IntegrationError>>.
template <class T, class Attempt>
boost::asio::awaitable<tl::expected<T, errors::IntegrationError>> resilient_peer_call(
    resilience::RetryPolicy policy, resilience::CircuitBreaker& breaker, std::string peer, Attempt attempt) {
  using Outcome = tl::expected<T, errors::IntegrationError>;
  auto once = [&attempt]() -> boost::asio::awaitable<tl::expected<Outcome, errors::IntegrationError>> {
    auto pending = attempt();
    Outcome outcome = co_await std::move(pending);
    if (!outcome && !is_peer_answer(outcome.error())) co_return tl::unexpected(std::move(outcome.error()));
    co_return outcome;
  };
  auto run = resilience::with_resilience(policy, breaker, std::move(peer), std::move(once));
  auto result = co_await std::move(run);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

}  // namespace corvane::integration::peers
