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
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-integration/net/timeout.hpp"
#include "corvane-service/net/connection_cap.hpp"
#include "corvane-service/net/shutdown_watch.hpp"

namespace corvane::service::net {

// One connection's view of the shutdown: a channel of its own, made on its
// strand and closed when the watch fires, which its waits race against.
// The channel stays closed, so every wait begun after the shutdown ends at
// once too. Made, used and dropped on the connection's strand; the watch
// closes the channel from any thread (a concurrent channel takes that).
class ConnectionStop {
 public:
  ConnectionStop(const boost::asio::any_io_executor& strand, ShutdownWatch watch)
      : watch_(std::move(watch)), channel_(std::make_shared<Channel>(strand, 1)) {
    subscription_ = watch_.on_fire([channel = channel_] { channel->close(); });
  }
  ~ConnectionStop() { watch_.forget(subscription_); }
  ConnectionStop(const ConnectionStop&) = delete;
  ConnectionStop& operator=(const ConnectionStop&) = delete;

  // Whether the shutdown has begun.
  [[nodiscard]] bool requested() const noexcept { return watch_.fired(); }

  // A wait that completes once the shutdown has begun, given deferred: it
  // races an operation in place (integration::net::race_in_place) with no
  // task of its own, so an idle connection holds nothing more for it.
  [[nodiscard]] auto wait(boost::asio::deferred_t) { return channel_->async_receive(boost::asio::deferred); }

  // Runs `op` until it completes or the shutdown begins, whichever comes
  // first, the loser cancelled: its value, or nothing when the shutdown
  // came first. The caller runs on the connection's strand.
  template <class T>
  boost::asio::awaitable<std::optional<integration::net::RaceValue<T>>> unless_requested(boost::asio::awaitable<T> op) {
    co_return co_await integration::net::race(integration::net::on_strand, std::move(op), until_requested());
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  boost::asio::awaitable<void> until_requested() {
    (void)co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Constant after construction.
  ShutdownWatch watch_;
  std::shared_ptr<Channel> channel_;  // shared with the watch's subscription
  std::uint64_t subscription_ = 0;
};

// Waits until none of `cap`'s connections is open or `deadline` passes,
// looking every few milliseconds; answers how many are still open. Runs on
// any executor.
[[nodiscard]] boost::asio::awaitable<std::size_t> connections_drained(const ConnectionCap& cap,
                                                                      std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::service::net
