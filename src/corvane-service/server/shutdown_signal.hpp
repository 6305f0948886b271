#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvane-service/server/shutdown_flag.hpp"

namespace corvane::service::server {

// Waits for the first SIGINT or SIGTERM, logs "Received shutdown signal",
// writes true to the flag and closes it. A signal whose handler cannot be
// installed is logged as an error; when neither can be, this waits for ever
// rather than report a signal that never came.
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<ShutdownFlag> flag);

}  // namespace corvane::service::server
