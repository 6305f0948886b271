/*
 * Opens TCP connections by host and port, and defines the error category for failures that the
 * networking code reports itself. A host becomes a list of endpoints, which are tried one after
 * another.
 */
#include "corvane-integration/net/tcp_connect.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::integration::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class NetCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.net"; }
  std::string message(int ev) const override {
    switch (static_cast<NetError>(ev)) {
      case NetError::NoAddress: return "could not resolve to any address";
      case NetError::TimedOut: return "connection timed out";
      case NetError::FrameTooLarge: return "frame size too big";
      case NetError::ConnectionClosed: return "connection closed";
    }
    // Reached for a number outside NetError, which an error code can still carry.
    return "network error";
  }
};

}  // namespace

boost::system::error_code make_error(NetError e) {
  // An error_code keeps a pointer to its category, so one static object serves them all and
  // outlives the call.
  static const NetCategory category;
  return {static_cast<int>(e), category};
}

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

asio::awaitable<tl::expected<tcp::socket, boost::system::error_code>> tcp_connect(std::string host,
                                                                                  std::uint16_t port) {
  // The resolver and sockets use the coroutine's own executor, so in a race on a strand their
  // completions stay on that strand.
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(executor);
    // Drops the parse error that sent a host name into this branch.
    ec.clear();
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(ec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return tl::unexpected(make_error(NetError::NoAddress));
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    // A new socket for each attempt; a failed one is closed as it leaves scope.
    tcp::socket socket(executor);
    last.clear();
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, last));
    if (!last) co_return std::move(socket);
  }
  // The list was not empty, so last holds the final attempt's error: if the first address refuses
  // and the second is unreachable, the caller sees unreachable.
  co_return tl::unexpected(last);
}

}  // namespace corvane::integration::net
