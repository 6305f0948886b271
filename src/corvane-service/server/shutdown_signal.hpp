#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane-service/server/shutdown_flag.hpp"

namespace corvane::service::server {

// SIGINT and SIGTERM, caught from construction until the process ends: the
// first one is logged ("Received shutdown signal") and kept, so one sent
// while the service is still starting stops it cleanly instead of killing
// it, and one sent during or after the stop (while the store closes, say)
// never ends the process by signal. The handlers stay with a task of the
// run time `executor` belongs to, not with this object: they are removed
// only when that run time is destroyed (the process ends without
// destroying it). A signal whose handler cannot be installed is logged as
// an error.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(const boost::asio::any_io_executor& executor);

  // Completes once the first signal has come, at once when it already has;
  // never when neither handler could be installed. Any number may wait, on
  // any executor. Cancelled, it ends with operation_aborted (thrown).
  [[nodiscard]] boost::asio::awaitable<void> first_signal() const;
  // Whether the first signal has come.
  [[nodiscard]] bool signalled() const;

  // Waits for the first signal, writes true to the flag and closes it.
  // Later signals are logged once and change nothing.
  boost::asio::awaitable<void> wait(std::shared_ptr<ShutdownFlag> flag);

 private:
  struct Caught;
  // Takes every signal for the life of the run time.
  static boost::asio::awaitable<void> catch_signals(std::shared_ptr<Caught> caught);
  std::shared_ptr<Caught> caught_;
};

}  // namespace corvane::service::server
