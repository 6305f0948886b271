#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace corvane::integration::net {

// Resolves `host` (a literal IP address is used as it stands, a name goes
// to the system resolver) and tries the addresses in order until one
// connects. Errors: the resolver's, the last attempt's, or
// "could not resolve to any address" (invalid argument) when the name gives
// no address at all. No time limit of its own: callers bound it.
boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, boost::system::error_code>> tcp_connect(
    std::string host, std::uint16_t port);

// The text of an error as the system words it.
[[nodiscard]] std::string error_text(const boost::system::error_code& ec);

// The category of errors this library makes itself, with their texts.
enum class NetError {
  NoAddress = 1,        // "could not resolve to any address"
  TimedOut,             // "connection timed out"
  FrameTooLarge,        // "frame size too big"
  ConnectionClosed,     // "connection closed"
};
[[nodiscard]] boost::system::error_code make_error(NetError e);

}  // namespace corvane::integration::net
