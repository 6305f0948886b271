#pragma once

// Bounding an awaitable operation by a time limit. Heavy (Asio's operators):
// include only in the translation units that need it.
//
// The operation and the timer race, and whichever finishes first cancels the
// other. Asio's cancellation of the loser is not safe while the two complete
// on different threads of one context, so the race always runs on a strand:
// the caller's own when it says it runs on one, else a strand made for the
// race from the caller's executor.

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::integration::net {

// Said by a caller whose coroutine runs on a strand (or on a context run by
// one thread): the race can run where the caller is, with nothing spawned.
struct OnStrand {
  explicit OnStrand() = default;
};
inline constexpr OnStrand on_strand{};

// Runs `op` until it completes or `limit` passes, whichever comes first; the
// loser is cancelled. Nothing when the limit passed first. The caller's
// executor must be a strand or single-threaded.
template <class T>
boost::asio::awaitable<std::optional<T>> within(OnStrand, std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> op) {
  static_assert(!std::is_void_v<T>, "the operation must complete with a value");
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  std::variant<T, std::monostate> outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

// As above from any executor: the race runs on a strand of its own made from
// the caller's executor, and the caller resumes on its executor afterwards.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, within(on_strand, limit, std::move(op)), boost::asio::use_awaitable);
}

}  // namespace corvane::integration::net
