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
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane-integration/log/event.hpp"
#include "corvane-integration/net/stop_signal.hpp"

namespace corvane::service::server {

namespace asio = boost::asio;

// The installed handlers and the first signal's mark. Owned by the
// catching task for as long as the run time lives, and by the
// ShutdownSignals object.
struct ShutdownSignals::Caught {
  explicit Caught(const asio::any_io_executor& strand) : signals(strand) {}
  asio::signal_set signals;          // used on its strand only
  integration::net::StopSignal first;  // stopped by the first signal
};

ShutdownSignals::ShutdownSignals(const asio::any_io_executor& executor)
    : caught_(std::make_shared<Caught>(asio::make_strand(executor))) {
  int installed = 0;
  for (auto [number, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    boost::system::error_code ec;
    caught_->signals.add(number, ec);
    if (ec) {
      integration::log::event(core::trace::Level::err, "corvane", fmt::format("Cannot install the {} handler: {}", name, ec.message()));
    } else {
      ++installed;
    }
  }
  // Without a handler nothing marks the first signal: its waits last.
  if (installed == 0) return;
  const auto strand = caught_->signals.get_executor();
  asio::co_spawn(strand, catch_signals(caught_), asio::detached);
}

// The first signal is logged and marked, the second is logged, the rest
// only taken. Ends when the run time is destroyed (its wait is then
// cancelled or dropped with it).
asio::awaitable<void> ShutdownSignals::catch_signals(std::shared_ptr<Caught> caught) {
  for (unsigned seen = 0;; ++seen) {
    boost::system::error_code ec;
    const int number = co_await caught->signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (seen == 0) {
      integration::log::event(core::trace::Level::info, "corvane", "Received shutdown signal");
      caught->first.stop();
    } else if (seen == 1) {
      integration::log::event(
          core::trace::Level::info, "corvane",
          fmt::format("Received {} while already shutting down: the stop goes on, further signals are ignored",
                      number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : std::to_string(number)));
    }
  }
}

asio::awaitable<void> ShutdownSignals::first_signal() const {
  // The state is held by the wait, whatever becomes of this object.
  const auto caught = caught_;
  co_await caught->first.wait();
}

bool ShutdownSignals::signalled() const { return caught_->first.stopped(); }

asio::awaitable<void> ShutdownSignals::wait(std::shared_ptr<ShutdownFlag> flag) {
  auto first = first_signal();
  co_await std::move(first);
  flag->write(true);
  flag.reset();
}

}  // namespace corvane::service::server
