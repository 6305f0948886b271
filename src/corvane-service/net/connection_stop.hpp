#pragma once

// How a connection learns that the service is stopping, and how its
// listener waits for it to end. Heavy (Asio's operators): include only in
// the translation units of listeners and connections.
//
// At shutdown a connection stops reading requests: one idle or waiting for
// the rest of a request is closed at once, one waiting for memory stops
// waiting, and one running a request closes once its answer is written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-integration/net/timeout.hpp"
#include "corvane-service/net/connection_cap.hpp"
#include "corvane-service/net/shutdown_watch.hpp"

namespace corvane::service::net {

// One connection's (or one accept loop's) view of the shutdown: a timer of
// its own, made on its strand, that never expires until the shutdown, which
// its waits race against. The watch fires on any thread; it only posts to
// the strand, and there the timer is set to have expired: the wait in
// progress completes (cancelled), and so does every wait begun after it, at
// once. Nothing on another thread completes an operation of the races. Made,
// used and dropped on the strand.
class ConnectionStop {
 public:
  ConnectionStop(const boost::asio::any_io_executor& strand, ShutdownWatch watch)
      : watch_(std::move(watch)), timer_(std::make_shared<boost::asio::steady_timer>(strand, Clock::time_point::max())) {
    subscription_ = watch_.on_fire([strand, timer = std::weak_ptr(timer_)] {
      boost::asio::post(strand, [timer] {
        // Gone with its connection when that has ended already.
        if (const auto t = timer.lock()) t->expires_at(Clock::time_point::min());
      });
    });
  }
  ~ConnectionStop() { watch_.forget(subscription_); }
  ConnectionStop(const ConnectionStop&) = delete;
  ConnectionStop& operator=(const ConnectionStop&) = delete;

  // Whether the shutdown has begun.
  [[nodiscard]] bool requested() const noexcept { return watch_.fired(); }

  // A wait that completes once the shutdown has begun, given deferred: it
  // races an operation in place (integration::net::race_in_place) with no
  // task of its own, so an idle connection holds nothing more for it.
  [[nodiscard]] auto wait(boost::asio::deferred_t) { return timer_->async_wait(boost::asio::deferred); }

  // Runs `op` until it completes or the shutdown begins, whichever comes
  // first, the loser cancelled: its value, or nothing when the shutdown
  // came first. The caller runs on the connection's strand.
  template <class T>
  boost::asio::awaitable<std::optional<integration::net::RaceValue<T>>> unless_requested(boost::asio::awaitable<T> op) {
    co_return co_await integration::net::race(integration::net::on_strand, std::move(op), until_requested());
  }

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> until_requested() {
    (void)co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Constant after construction.
  ShutdownWatch watch_;
  // Only the connection owns it; the posted expiry holds it weakly.
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::uint64_t subscription_ = 0;
};

// Gives `slot` back once the handler running now on this thread, and the
// strand it runs on, are done: from a connection task's completion handler,
// after the task's frames, its buffers and its strand have been let go of,
// so that a listener's count of open connections falls only once a
// connection holds nothing more. `base` is the executor the connection's
// strand was made from (its reactor's); the slot goes in a handler deferred
// to it, which runs only after the current one has returned (destroyed
// unrun, it gives the slot back all the same).
void give_back_after_this_handler(const boost::asio::any_io_executor& base, ConnectionCap::Slot slot);

// Waits until none of `cap`'s connections is open or `deadline` passes,
// looking every few milliseconds; answers how many are still open. Runs on
// any executor.
[[nodiscard]] boost::asio::awaitable<std::size_t> connections_drained(const ConnectionCap& cap,
                                                                      std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::service::net
