#pragma once

// Running a call to a peer under the retry policy and a circuit breaker.
// Includes Asio's timer: include it only where a call is made.

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/errors/integration_error.hpp"
#include "corvane-integration/resilience/circuit_breaker.hpp"
#include "corvane-integration/resilience/retry_policy.hpp"

namespace corvane::integration::resilience {

// The error of a call the breaker refused: "{peer} connection error: circuit breaker open".
[[nodiscard]] errors::IntegrationError breaker_open(std::string_view peer);

// Logs a failed attempt at DEBUG with the fields `attempt` and `error`.
void log_failed_attempt(std::string_view peer, std::uint32_t attempt, const errors::IntegrationError& error,
                        bool will_retry);

namespace detail {
template <class Op>
using OpResult = typename std::invoke_result_t<Op&>::value_type;  // tl::expected<T, IntegrationError>
}  // namespace detail

// One attempt: refused at once when the breaker is open (the operation is
// not called); otherwise the operation's outcome, recorded in the breaker.
template <class Op>
  requires std::invocable<Op&>
boost::asio::awaitable<detail::OpResult<Op>> try_once(CircuitBreaker& breaker, std::string peer, Op operation) {
  using Result = detail::OpResult<Op>;
  if (!breaker.allow_request()) co_return Result(tl::unexpect, breaker_open(peer));
  auto attempt = operation();
  Result outcome = co_await std::move(attempt);
  if (outcome) {
    breaker.record_success();
  } else {
    breaker.record_failure();
    log_failed_attempt(peer, 0, outcome.error(), false);
  }
  co_return outcome;
}

// Up to 1 + policy.max_retries attempts, waiting policy.delay_for_attempt(n)
// before retry n; each attempt asks the breaker first and is recorded in it.
// Ends with the first success, with the breaker's refusal when it opens on
// the way, or with the last attempt's error.
template <class Op>
  requires std::invocable<Op&>
boost::asio::awaitable<detail::OpResult<Op>> with_resilience(RetryPolicy policy, CircuitBreaker& breaker,
                                                             std::string peer, Op operation) {
  using Result = detail::OpResult<Op>;
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (!breaker.allow_request()) co_return Result(tl::unexpect, breaker_open(peer));
    auto call = operation();
    Result outcome = co_await std::move(call);
    if (outcome) {
      breaker.record_success();
      co_return outcome;
    }
    breaker.record_failure();
    const bool retry = attempt < policy.max_retries;
    log_failed_attempt(peer, attempt, outcome.error(), retry);
    if (!retry) co_return outcome;
    boost::asio::steady_timer pause(executor, policy.timer_wait(attempt));
    boost::system::error_code ec;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace corvane::integration::resilience
