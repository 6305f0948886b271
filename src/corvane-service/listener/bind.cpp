/*
 * Opens listening TCP sockets and renders endpoints as text. One error code runs through the whole
 * setup, so the first step that fails skips the rest and its message becomes the result.
 */
#include "corvane-service/listener/bind.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace corvane::service::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

tl::expected<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor,
                                                       const cli::SocketAddr& address) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(address.ip, ec), address.port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  // Set before bind, since the option has to be in place when the address is claimed.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(ec.message());
  return acceptor;
}

std::string endpoint_text(const tcp::endpoint& e) {
  const auto ip = e.address();
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), e.port()) : fmt::format("{}:{}", ip.to_string(), e.port());
}

}  // namespace corvane::service::listener
