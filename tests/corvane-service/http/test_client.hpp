#pragma once

// A small blocking HTTP/1.1 client over a real loopback socket, and the
// service's router served on an ephemeral port, for the HTTP tests.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "corvane-service/http/server.hpp"

namespace corvane::service::http::testing {

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  [[nodiscard]] bool has(std::string_view name) const { return headers.count(std::string(name)) != 0; }
  [[nodiscard]] std::string header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

// One keep-alive connection.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_), port_(port) { connect(); }

  Reply request(std::string_view method, std::string_view target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.method_string(method);
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    reconnect_if_closed();
    bhttp::write(socket_, req);
    return read_reply();
  }

  Reply post_json(std::string_view target, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return request("POST", target, std::move(body), std::move(headers));
  }

  // Sends bytes as they are.
  void send_raw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // Closes the sending side only: the server sees the end of the stream and
  // can still answer.
  void shutdown_send() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

  // Ends the connection with a reset, as a client that crashed or gave up
  // does: the server's next read or write fails.
  void reset() {
    socket_.set_option(boost::asio::socket_base::linger(true, 0));
    socket_.close();
  }

  Reply read_reply() {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket_, buffer_, parser);
    auto& res = parser.get();
    Reply r;
    r.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (r.headers.count(name)) {
        r.headers[name] += "," + std::string(f.value());
      } else {
        r.headers[name] = std::string(f.value());
      }
    }
    r.body = std::move(res.body());
    return r;
  }

  // Whether the server closed the connection (reads until end of stream).
  bool closed_by_server() {
    boost::system::error_code ec;
    char byte;
    while (!ec) {
      (void)socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    }
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  void connect() { socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port_}); }

  // A keep-alive connection that the server closed while it sat idle (its
  // read timeout passed while a slow test built the next request) is
  // replaced before reuse, as an HTTP client does.
  void reconnect_if_closed() {
    if (buffer_.size() != 0) return;
    boost::system::error_code ec, peeked;
    socket_.non_blocking(true, ec);
    char byte;
    const auto n = socket_.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, peeked);
    socket_.non_blocking(false, ec);
    if (n != 0 || peeked == boost::asio::error::would_block) return;
    socket_.close(ec);
    socket_ = boost::asio::ip::tcp::socket(io_);
    connect();
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::uint16_t port_;
  boost::beast::flat_buffer buffer_;
};

// A router served on 127.0.0.1 with an ephemeral port, stopped on
// destruction.
class TestServer {
 public:
  explicit TestServer(Router router, ServerOptions options = short_timeouts())
      : server_(std::make_shared<const Router>(std::move(router)), options) {
    auto bound = server_.start("127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error());
    port_ = *bound;
  }

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] Client client() const { return Client(port_); }
  void shutdown() { server_.shutdown(); }

  static ServerOptions short_timeouts() {
    ServerOptions o;
    o.threads = 2;
    o.read_timeout = std::chrono::milliseconds(5000);
    o.write_timeout = std::chrono::milliseconds(2000);
    o.drain_timeout = std::chrono::milliseconds(2000);
    return o;
  }

 private:
  HttpServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::service::http::testing
