#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "corvane-service/cli/socket_addr.hpp"

namespace corvane::service::listener {

// A listening socket on `address`, one attempt; the system's reason on failure.
[[nodiscard]] tl::expected<boost::asio::ip::tcp::acceptor, std::string> bind_listener(
    const boost::asio::any_io_executor& executor, const cli::SocketAddr& address);

// "1.2.3.4:80" or "[::1]:80".
[[nodiscard]] std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e);

}  // namespace corvane::service::listener
