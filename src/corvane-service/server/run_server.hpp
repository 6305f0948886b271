#pragma once

#include <boost/asio/awaitable.hpp>

#include "corvane-service/cli/server_config.hpp"

namespace corvane::service::server {

// The whole life of the `server` command; returns the process exit code:
// 0 clean shutdown, 1 the HTTP server failed, 2 a malformed memory budget
// setting, a bootstrap or address error,
// 3 the HTTP listener could not be bound.
boost::asio::awaitable<int> run_server(cli::ServerConfig config);

}  // namespace corvane::service::server
