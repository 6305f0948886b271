#include "corvane-service/net/connection_stop.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvane::service::net {

namespace {

// How often a drain looks whether its connections have ended.
constexpr std::chrono::milliseconds kDrainLook{10};

}  // namespace

void give_back_after_this_handler(const boost::asio::any_io_executor& base, ConnectionCap::Slot slot) {
  boost::asio::defer(base, [held = std::move(slot)] {});
}

boost::asio::awaitable<std::size_t> connections_drained(const ConnectionCap& cap,
                                                        std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer look(co_await boost::asio::this_coro::executor);
  for (auto now = std::chrono::steady_clock::now(); cap.open() != 0 && now < deadline;
       now = std::chrono::steady_clock::now()) {
    look.expires_after(std::min<std::chrono::steady_clock::duration>(kDrainLook, deadline - now));
    (void)co_await look.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return cap.open();
}

}  // namespace corvane::service::net
