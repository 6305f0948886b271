#pragma once

// One HTTP exchange with a server on this host: the request's bytes as given,
// then everything the server sends until it closes the connection.

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace corvane::service::testing {

inline std::string http(std::uint16_t port, const std::string& request) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(s, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(answer), ec);
  return answer;
}

}  // namespace corvane::service::testing
