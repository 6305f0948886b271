/*
 * Reads numeric socket addresses and ports from text and formats them back. The public parsers
 * share bare_port, which does the digit and range checks; parse_tcp_port_arg tries a bare port
 * first and falls back to parse_socket_addr. Parsed IP text is rewritten by inet_ntop, so the
 * textual comparisons in is_loopback and operator== work on one standard form.
 */
#include "corvane-service/cli/socket_addr.hpp"

#include <array>
#include <optional>

#include <arpa/inet.h>
#include <fmt/format.h>

namespace corvane::service::cli {

namespace {

// Digits only (after an optional "+"), value at most 65535.
std::optional<std::uint16_t> bare_port(std::string_view text, bool allow_plus) {
  // One plus at most is dropped: "+80" reads as 80, while "++80" fails at the digit test.
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking inside the loop keeps v from wrapping: before this test it is at most 65535 * 10 +
    // 9 = 655359, however long the text.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

tl::unexpected<std::string> invalid(std::string_view text) {
  return tl::unexpected(fmt::format("invalid address '{}': invalid socket address syntax", text));
}

}  // namespace

std::optional<std::uint16_t> parse_decimal_port(std::string_view text) { return bare_port(text, true); }

std::string SocketAddr::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

bool SocketAddr::is_loopback() const {
  if (!v6) return ip.starts_with("127.");
  return ip == "::1";
}

tl::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80" despite the
  // colons in the address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid(text);
  std::string_view host = text.substr(0, colon);
  // Ports here take no sign and no leading "+".
  const auto port = bare_port(text.substr(colon + 1), false);
  if (!port) return invalid(text);
  SocketAddr out;
  out.port = *port;
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    // A zone suffix, as in "fe80::1%eth0", is refused explicitly, as SocketAddr has no field for
    // it.
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return invalid(text);
    ::inet_ntop(AF_INET6, &a6, buf.data(), buf.size());
    // "[0:0:0:0:0:0:0:1]:80" is stored as "::1", the form is_loopback compares with.
    out.ip = buf.data();
    out.v6 = true;
    return out;
  }
  const std::string h(host);
  in_addr a4{};
  // inet_pton takes exactly four dotted decimal parts, no leading zeros.
  if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return invalid(text);
  ::inet_ntop(AF_INET, &a4, buf.data(), buf.size());
  out.ip = buf.data();
  return out;
}

tl::expected<SocketAddr, std::string> parse_tcp_port_arg(std::string_view text) {
  if (auto port = bare_port(text, true)) return SocketAddr{"127.0.0.1", false, *port};
  return parse_socket_addr(text);
}

}  // namespace corvane::service::cli
