#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvane::service::cli {

// A numeric socket address: an IPv4 or IPv6 address and a port.
struct SocketAddr {
  std::string ip;  // standard text form, IPv6 without brackets
  bool v6 = false;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80".
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] bool is_loopback() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "a.b.c.d:port" or "[v6]:port"; no host name is looked up. Error:
// "invalid address '{text}': invalid socket address syntax".
[[nodiscard]] tl::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text);

// A port number as the command line takes it: decimal digits after an
// optional "+", at most 65535; no hexadecimal, octal or blanks.
[[nodiscard]] std::optional<std::uint16_t> parse_decimal_port(std::string_view text);

// A bare port (optional "+", digits, at most 65535) means 127.0.0.1 and that
// port; anything else is read by parse_socket_addr.
[[nodiscard]] tl::expected<SocketAddr, std::string> parse_tcp_port_arg(std::string_view text);

}  // namespace corvane::service::cli
