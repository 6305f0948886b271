#pragma once

// A stop that operations race against (net::until_stopped in timeout.hpp).
// Include only where Asio is already included.

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvane::integration::net {

// Once stopped, stays stopped: every wait, under way or still to come,
// completes. stop() and stopped() may be called from any thread; the signal
// must outlive every wait on it.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void stop();
  [[nodiscard]] bool stopped() const;

  // Completes once stop() has been called, at once when it already has.
  // Its channel is made on the executor the wait runs on, so a race run on
  // a strand keeps both of its sides there. Cancelled, it ends with
  // operation_aborted (thrown).
  [[nodiscard]] boost::asio::awaitable<void> wait();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool stopped_ = false;
  std::vector<std::shared_ptr<Channel>> waiting_;  // the waits under way
};

}  // namespace corvane::integration::net
