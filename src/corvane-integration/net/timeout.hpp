#pragma once

// Bounding an awaitable operation by a time limit or a stop signal. Heavy
// (Asio's operators): include only in the translation units that need it.
//
// The operation and what ends it (a timer, a stop signal) race, and whichever
// finishes first cancels the other. Asio's cancellation of the loser is not
// safe while the two complete on different threads of one context, so the
// race always runs on a strand: the caller's own when it says it runs on
// one, else a strand made for the race from the caller's executor. Both
// sides start on that strand and make their sockets, timers and channels
// there: an operation completes on its own object's executor.

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-integration/net/stop_signal.hpp"

namespace corvane::integration::net {

// Said by a caller whose coroutine runs on a strand (or on a context run by
// one thread): the race can run where the caller is, with nothing spawned.
struct OnStrand {
  explicit OnStrand() = default;
};
inline constexpr OnStrand on_strand{};

namespace detail {
template <class T>
struct RaceValue {
  using type = T;
};
template <>
struct RaceValue<void> {
  using type = std::monostate;
};
}  // namespace detail

// What a race answers for an operation completing with T when the operation
// wins: its value, or std::monostate for an operation with none.
template <class T>
using RaceValue = typename detail::RaceValue<T>::type;

// Runs `op` until it completes or `ending` does, whichever comes first; the
// loser is cancelled. The operation's value, or nothing when `ending`
// finished first. The caller's executor must be a strand or
// single-threaded: both sides run there.
template <class T, class E>
boost::asio::awaitable<std::optional<RaceValue<T>>> race(OnStrand, boost::asio::awaitable<T> op,
                                                         boost::asio::awaitable<E> ending) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Spelled out: Asio's operator flattens an operation's own variant into
  // this one, which must not compile rather than mix up the winner.
  std::variant<RaceValue<T>, RaceValue<E>> outcome = co_await (std::move(op) || std::move(ending));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::optional<RaceValue<T>>(std::move(std::get<0>(outcome)));
}

// As above from any executor: the race runs on a strand of its own made from
// the caller's executor, and the caller resumes on its executor afterwards.
template <class T, class E>
boost::asio::awaitable<std::optional<RaceValue<T>>> race(boost::asio::awaitable<T> op,
                                                         boost::asio::awaitable<E> ending) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, race(on_strand, std::move(op), std::move(ending)),
                                           boost::asio::use_awaitable);
}

// Completes once `limit` has passed, on a timer made on the executor it runs
// on. Cancelled, it ends with operation_aborted (thrown).
inline boost::asio::awaitable<void> elapse(std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs `op` until it completes or `limit` passes, whichever comes first; the
// loser is cancelled. Nothing when the limit passed first. The caller's
// executor must be a strand or single-threaded.
template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> within(OnStrand, std::chrono::steady_clock::duration limit,
                                                           boost::asio::awaitable<T> op) {
  co_return co_await race(on_strand, std::move(op), elapse(limit));
}

// Runs `op` until it completes or `stop` is stopped, whichever comes first;
// the loser is cancelled. Nothing when the stop came first (or had come
// already). The caller's executor must be a strand or single-threaded.
template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> until_stopped(OnStrand, StopSignal& stop,
                                                                  boost::asio::awaitable<T> op) {
  co_return co_await race(on_strand, std::move(op), stop.wait());
}

namespace detail {
template <class Signature>
struct CompletionValues;
template <class... Args>
struct CompletionValues<void(Args...)> {
  using type = std::tuple<std::decay_t<Args>...>;
};
template <class T>
inline constexpr bool kIsAwaitable = false;
template <class T, class Executor>
inline constexpr bool kIsAwaitable<boost::asio::awaitable<T, Executor>> = true;
// The completion values of a deferred operation; none for an awaitable.
template <class Op, bool = kIsAwaitable<Op>>
struct DeferredValues {};
template <class Op>
struct DeferredValues<Op, false> {
  using type = typename CompletionValues<boost::asio::completion_signature_of_t<Op>>::type;
};
}  // namespace detail

// The race itself for an operation given deferred (`socket.async_wait(…,
// boost::asio::deferred)`), on a timer of the caller's that is reused from
// race to race: one deferred operation, run in place with no coroutine of
// its own, so a connection idle in such a wait holds nothing more than the
// wait. It completes with which of the two finished first (`order[0] == 0`:
// the operation), the operation's values, and the timer's error. The caller
// must run on a strand (or a context run by one thread).
template <class Deferred>
auto race_in_place(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration limit, Deferred op) {
  timer.expires_after(limit);
  return boost::asio::experimental::make_parallel_group(std::move(op), timer.async_wait(boost::asio::deferred))
      .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
}

// The same race with a third side, `stop`, given deferred too (a
// connection's view of a shutdown, for one): `order[0]` is 0 when the
// operation finished first, 1 for the timer and 2 for the stop; then come
// the operation's values, the timer's error and the stop's values.
template <class Deferred, class Stop>
auto race_in_place(boost::asio::steady_timer& timer, std::chrono::steady_clock::duration limit, Deferred op,
                   Stop stop) {
  timer.expires_after(limit);
  return boost::asio::experimental::make_parallel_group(std::move(op), timer.async_wait(boost::asio::deferred),
                                                        std::move(stop))
      .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
}

// The same race answering as within() does: the operation's completion
// values, or nothing when the limit passed first.
template <class Deferred>
boost::asio::awaitable<std::optional<typename detail::DeferredValues<Deferred>::type>> within(
    OnStrand, boost::asio::steady_timer& timer, std::chrono::steady_clock::duration limit, Deferred op) {
  using Values = typename detail::DeferredValues<Deferred>::type;
  // The order the two finished in, the operation's values, the timer's error.
  auto finished = co_await race_in_place(timer, limit, std::move(op))(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (std::get<0>(finished)[0] != 0) co_return std::nullopt;
  co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Values(std::move(std::get<I + 1>(finished))...);
  }(std::make_index_sequence<std::tuple_size_v<Values>>{});
}

// The same on a timer of its own.
template <class Deferred>
boost::asio::awaitable<std::optional<typename detail::DeferredValues<Deferred>::type>> within(
    OnStrand, std::chrono::steady_clock::duration limit, Deferred op) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  co_return co_await within(on_strand, timer, limit, std::move(op));
}

// within() and until_stopped() from any executor: the race runs on a strand
// of its own made from the caller's executor, and the caller resumes on its
// executor afterwards.
template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> within(std::chrono::steady_clock::duration limit,
                                                           boost::asio::awaitable<T> op) {
  co_return co_await race(std::move(op), elapse(limit));
}

template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> until_stopped(StopSignal& stop, boost::asio::awaitable<T> op) {
  co_return co_await race(std::move(op), stop.wait());
}

}  // namespace corvane::integration::net
