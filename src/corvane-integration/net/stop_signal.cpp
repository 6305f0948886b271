#include "corvane-integration/net/stop_signal.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::integration::net {

namespace asio = boost::asio;

void StopSignal::stop() {
  std::vector<std::shared_ptr<Channel>> waiting;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting.swap(waiting_);
  }
  // A concurrent channel may be sent to from any thread; the wait's
  // completion is posted to the wait's own executor.
  for (const auto& channel : waiting) (void)channel->try_send(boost::system::error_code{});
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

asio::awaitable<void> StopSignal::wait() {
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return;
    waiting_.push_back(channel);
  }
  // The wait leaves the list however it ends: stopped, cancelled, or its
  // coroutine dropped without resuming.
  struct Leave {
    StopSignal& signal;
    const std::shared_ptr<Channel>& channel;
    ~Leave() {
      std::lock_guard lock(signal.mu_);
      std::erase(signal.waiting_, channel);
    }
  } leave{*this, channel};
  co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace corvane::integration::net
