#pragma once

// Clients that read an answer too large for the sockets' buffers slowly, for
// the listeners' write limits: one that takes a little at a time but keeps
// going, and one that stops.

#include <chrono>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::service::testing {

// A blocking client socket to 127.0.0.1:`port` that holds little on its
// side (so the server's write waits for the client) and whose reads give up
// after 20 s, so a server that never answers or closes fails the test.
inline boost::asio::ip::tcp::socket small_window_connection(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  socket.set_option(boost::asio::socket_base::receive_buffer_size(8 * 1024));
  timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

struct SlowRead {
  std::string bytes;
  bool closed = false;  // the server ended the connection (or the read gave up)
};

// Reads `per_tick` bytes every `tick` until `want` bytes have come or the
// connection ends.
inline SlowRead read_slowly(boost::asio::ip::tcp::socket& socket, std::size_t want, std::size_t per_tick,
                            std::chrono::milliseconds tick) {
  SlowRead out;
  std::string chunk(per_tick, '\0');
  while (out.bytes.size() < want) {
    std::size_t this_tick = 0;
    while (this_tick < per_tick && out.bytes.size() < want) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(
          boost::asio::buffer(chunk.data(), std::min(per_tick - this_tick, want - out.bytes.size())), ec);
      out.bytes.append(chunk.data(), n);
      this_tick += n;
      if (ec) {
        out.closed = true;
        return out;
      }
    }
    std::this_thread::sleep_for(tick);
  }
  return out;
}

// Reads everything until the server ends the connection; what came.
inline std::string read_to_end(boost::asio::ip::tcp::socket& socket) {
  std::string out;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    out.append(chunk.data(), n);
    if (ec) return out;
  }
}

}  // namespace corvane::service::testing
