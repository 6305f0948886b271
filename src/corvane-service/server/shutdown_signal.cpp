#include "corvane-service/server/shutdown_signal.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <csignal>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane-integration/log/event.hpp"

namespace corvane::service::server {

ShutdownSignals::ShutdownSignals(const boost::asio::any_io_executor& executor) : signals_(executor) {
  for (auto [number, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    boost::system::error_code ec;
    signals_.add(number, ec);
    if (ec) {
      integration::log::event(core::trace::Level::err, "corvane",
                              fmt::format("Cannot install the {} handler: {}", name, ec.message()));
    } else {
      ++installed_;
    }
  }
}

boost::asio::awaitable<void> ShutdownSignals::wait(std::shared_ptr<ShutdownFlag> flag) {
  if (installed_ == 0) {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return;
  }
  boost::system::error_code ec;
  co_await signals_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  integration::log::event(core::trace::Level::info, "corvane", "Received shutdown signal");
  flag->write(true);
  flag.reset();
}

}  // namespace corvane::service::server
