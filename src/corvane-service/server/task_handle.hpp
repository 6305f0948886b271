/*
 * Runs a coroutine on an executor and lets another coroutine wait for its end through a one-slot
 * channel: the completion handler given to co_spawn sends one message when the task returns or
 * throws, and join() receives it. Handle and handler share the channel, so the handle may be
 * dropped while the task still runs.
 */
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::service::server {

// A spawned task that can be awaited once it ends (its result and an escaped
// exception are both discarded).
class TaskHandle {
 public:
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
    // Room for one message lets the end be recorded when the task finishes before join() is
    // called.
    auto done = std::make_shared<Channel>(executor, 1);
    boost::asio::co_spawn(executor, std::move(task),
                          [done](std::exception_ptr) { (void)done->try_send(boost::system::error_code{}); });
    return TaskHandle(std::move(done));
  }

  boost::asio::awaitable<void> join() {
    boost::system::error_code ec;
    co_await done_->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit TaskHandle(std::shared_ptr<Channel> done) : done_(std::move(done)) {}
  std::shared_ptr<Channel> done_;
};

}  // namespace corvane::service::server
