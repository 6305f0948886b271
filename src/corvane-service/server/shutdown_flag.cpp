#include "corvane-service/server/shutdown_flag.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-service/net/connection_stop.hpp"

namespace corvane::service::server {

namespace {

// Waits for `watch` on a timer made on `strand`, the coroutine's own
// executor, which the watch's fire only posts to.
boost::asio::awaitable<void> wait_on_strand(net::ShutdownWatch watch) {
  net::ConnectionStop stop(co_await boost::asio::this_coro::executor, std::move(watch));
  (void)co_await stop.wait(boost::asio::deferred)(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

ShutdownFlag::~ShutdownFlag() { notify_all(); }

ShutdownFlag::Reader ShutdownFlag::reader() {
  net::ShutdownWatch watch;
  std::lock_guard lock(mutex_);
  readers_.push_back(watch);
  return Reader(std::move(watch));
}

void ShutdownFlag::notify_all() {
  std::vector<net::ShutdownWatch> readers;
  {
    std::lock_guard lock(mutex_);
    readers = readers_;
  }
  // Outside the lock: a reader's subscribers run in fire(). A watch fired
  // already stays as it is.
  for (auto& watch : readers) watch.fire();
}

void ShutdownFlag::write(bool value) {
  {
    std::lock_guard lock(mutex_);
    if (readers_.empty()) return;
    value_ = value;
  }
  notify_all();
}

bool ShutdownFlag::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::size_t ShutdownFlag::readers() const {
  std::lock_guard lock(mutex_);
  return readers_.size();
}

boost::asio::awaitable<void> ShutdownFlag::Reader::changed() {
  // On a strand of its own, whatever the caller's executor: the posted
  // expiry and the wait never touch the timer at once.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto waited = boost::asio::co_spawn(strand, wait_on_strand(watch_), boost::asio::use_awaitable);
  co_await std::move(waited);
}

}  // namespace corvane::service::server
