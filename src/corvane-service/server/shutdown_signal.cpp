#include "corvane-service/server/shutdown_signal.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <csignal>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane-integration/log/event.hpp"

namespace corvane::service::server {

namespace asio = boost::asio;

// The installed handlers and where the first signal is handed to wait().
// Owned by the catching task for as long as the run time lives, and by
// the ShutdownSignals object.
struct ShutdownSignals::Caught {
  explicit Caught(const asio::any_io_executor& strand) : signals(strand), first(strand, 1) {}
  asio::signal_set signals;  // used on its strand only
  asio::experimental::concurrent_channel<void(boost::system::error_code)> first;
};

ShutdownSignals::ShutdownSignals(const asio::any_io_executor& executor) {
  auto caught = std::make_shared<Caught>(asio::make_strand(executor));
  int installed = 0;
  for (auto [number, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    boost::system::error_code ec;
    caught->signals.add(number, ec);
    if (ec) {
      integration::log::event(core::trace::Level::err, "corvane", fmt::format("Cannot install the {} handler: {}", name, ec.message()));
    } else {
      ++installed;
    }
  }
  if (installed == 0) return;
  caught_ = caught;
  const auto strand = caught->signals.get_executor();
  asio::co_spawn(strand, catch_signals(std::move(caught)), asio::detached);
}

// The first signal is handed to wait(), the second is logged, the rest only
// taken. Ends when the run time is destroyed (its wait is then cancelled or
// dropped with it).
asio::awaitable<void> ShutdownSignals::catch_signals(std::shared_ptr<Caught> caught) {
  for (unsigned seen = 0;; ++seen) {
    boost::system::error_code ec;
    const int number = co_await caught->signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (seen == 0) {
      (void)caught->first.try_send(boost::system::error_code{});
    } else if (seen == 1) {
      integration::log::event(
          core::trace::Level::info, "corvane",
          fmt::format("Received {} while already shutting down: the stop goes on, further signals are ignored",
                      number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : std::to_string(number)));
    }
  }
}

asio::awaitable<void> ShutdownSignals::wait(std::shared_ptr<ShutdownFlag> flag) {
  if (!caught_) {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  boost::system::error_code ec;
  co_await caught_->first.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  integration::log::event(core::trace::Level::info, "corvane", "Received shutdown signal");
  flag->write(true);
  flag.reset();
}

}  // namespace corvane::service::server
