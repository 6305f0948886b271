#pragma once

// Bounding an awaitable operation by a time limit. Heavy (Asio's operators):
// include only in the translation units that need it.

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::integration::net {

// Runs `op` until it completes or `limit` passes, whichever comes first; the
// loser is cancelled. Nothing when the limit passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  std::variant<T, std::monostate> outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

}  // namespace corvane::integration::net
