#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

namespace corvane::service::net {

// What the kernel may hold of an answer that the client has not yet been
// sent. Kept small, the socket takes more of an answer each time the client
// reads a little, so a write's time limit measures the client's progress;
// left to grow (megabytes), a client reading steadily could leave the
// socket unwritable for longer than the limit.
inline constexpr int kUnsentLimit = 128 * 1024;

// Best effort: a socket that refuses the option writes as before.
inline void limit_unsent(boost::asio::ip::tcp::socket& socket) {
  const int bytes = kUnsentLimit;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace corvane::service::net
