#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "corvane-service/server/shutdown_flag.hpp"

namespace corvane::service::server {

// SIGINT and SIGTERM, caught from construction on: a signal that arrives
// before wait() is kept for it, so one sent while the service is still
// starting stops it cleanly instead of killing it. A signal whose handler
// cannot be installed is logged as an error.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(const boost::asio::any_io_executor& executor);

  // Waits for the first signal, logs "Received shutdown signal", writes
  // true to the flag and closes it. When neither handler could be
  // installed, waits for ever rather than report a signal that never came.
  boost::asio::awaitable<void> wait(std::shared_ptr<ShutdownFlag> flag);

 private:
  boost::asio::signal_set signals_;
  int installed_ = 0;
};

}  // namespace corvane::service::server
