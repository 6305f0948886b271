/*
 * Probes a running service with one plain HTTP request and turns the outcome into an exit code.
 * run_status prints progress and calls http_health_check, which connects, then lets exchange send
 * the request and read until end of stream; judge_health_answer decides on the collected text.
 * Failures travel back as HealthCheckError values, Io for transport trouble and Unhealthy for an
 * unacceptable answer, and run_status logs them.
 */
#include "corvane-service/cli/status_probe.hpp"

#include <cstdio>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "corvane-core/text/utf8.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-integration/net/host_port.hpp"
#include "corvane-integration/net/tcp_connect.hpp"
#include "corvane-integration/net/timeout.hpp"

namespace corvane::service::cli {

namespace asio = boost::asio;
namespace net = integration::net;

std::string HealthCheckError::to_string() const {
  return kind == Kind::Io ? text : "unhealthy response: " + text;
}

// "Connection: close" matters: exchange takes the end of the stream as the end of the answer, so a
// connection kept open would run into the time limit.
std::string health_request(std::string_view address) {
  return fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", address);
}

tl::expected<std::string, HealthCheckError> judge_health_answer(std::string_view answer) {
  // The body is all that follows the first blank line. Without a blank line it is empty, and the
  // status code alone still decides.
  const auto split = answer.find("\r\n\r\n");
  std::string body = split == std::string_view::npos ? std::string() : std::string(answer.substr(split + 4));
  // With no newline, find gives npos and substr takes the whole answer as the first line.
  std::string_view first = answer.substr(0, answer.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  auto unhealthy = [&] {
    return tl::unexpected(HealthCheckError{HealthCheckError::Kind::Unhealthy,
                                           answer.empty() ? "(empty response)" : std::string(first)});
  };
  // The second white-space separated token of the status line.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // For "HTTP/1.1 200 OK", i skips the version and the blank and stops at 9, j stops at 12, and
  // code is "200".
  std::size_t i = 0;
  while (i < first.size() && is_space(first[i])) ++i;
  while (i < first.size() && !is_space(first[i])) ++i;
  while (i < first.size() && is_space(first[i])) ++i;
  std::size_t j = i;
  while (j < first.size() && !is_space(first[j])) ++j;
  std::string_view code = first.substr(i, j - i);
  // A single leading plus is accepted, so "+200" counts as 200.
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return unhealthy();
  std::uint32_t status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return unhealthy();
    status = status * 10 + static_cast<std::uint32_t>(c - '0');
    // The bound keeps a long run of digits from wrapping round into the 2xx range.
    if (status > 65535) return unhealthy();
  }
  if (status < 200 || status > 299) return unhealthy();
  return body;
}

namespace {

tl::unexpected<HealthCheckError> io_error(std::string text) {
  return tl::unexpected(HealthCheckError{HealthCheckError::Kind::Io, std::move(text)});
}

// The request is taken by value so that it lives in the coroutine frame while the write is
// suspended. The socket is a reference, so the caller must keep it alive until this coroutine
// ends.
asio::awaitable<tl::expected<std::string, HealthCheckError>> exchange(asio::ip::tcp::socket& socket,
                                                                      std::string request) {
  boost::system::error_code ec;
  const std::size_t written =
      co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_error(ec.message());
  if (written != request.size()) co_return io_error("failed to write whole buffer");
  // Closing just the sending side tells the server that the request is complete; the answer can
  // still be read.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return io_error(ec.message());
  std::string answer;
  std::array<char, 8192> chunk{};
  for (;;) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Appending comes before the error tests, so bytes delivered together with an error code are
    // kept.
    answer.append(chunk.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return io_error(ec.message());
  }
  // The check waits for the whole answer because a multi-byte character may be split across two
  // chunks.
  if (!core::text::is_utf8(answer)) co_return io_error("stream did not contain valid UTF-8");
  co_return judge_health_answer(answer);
}

}  // namespace

asio::awaitable<tl::expected<std::string, HealthCheckError>> http_health_check(std::string address,
                                                                               ProbeLimits limits) {
  auto target = net::split_host_port(address);
  if (!target) co_return io_error("invalid socket address");
  // Two results are nested here: the outer one is empty when the time ran out, the inner one holds
  // the socket or the connect error. They must be tested in that order before the double
  // dereference below.
  auto connected = co_await net::within(limits.connect, net::tcp_connect(target->host, target->port));
  if (!connected) co_return io_error("connection timed out");
  if (!*connected) co_return io_error(net::error_text(connected->error()));
  auto socket = std::move(**connected);
  // The exchange has its own limit, separate from connecting, so with the defaults a probe may
  // take about 5 + 5 = 10 seconds.
  auto answer = co_await net::within(limits.answer, exchange(socket, health_request(address)));
  if (!answer) co_return io_error("timed out waiting for the answer");
  co_return std::move(*answer);
}

asio::awaitable<int> run_status(std::string address, ProbeLimits limits) {
  const std::string progress = fmt::format("Checking Corvane at http://{}/health...\n", address);
  std::fwrite(progress.data(), 1, progress.size(), stdout);
  // Flushed before the probe starts, so the line is visible while the command waits.
  std::fflush(stdout);
  auto result = co_await http_health_check(address, limits);
  if (result) {
    const std::string text = fmt::format("Corvane is healthy at {}\n  {}\n", address, *result);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    co_return 0;
  }
  // The failure goes to the event log, not to standard output, which then holds just the progress
  // line.
  integration::log::event(core::trace::Level::err, "corvane",
                          fmt::format("Cannot reach Corvane at {}: {}", address, result.error().to_string()));
  co_return 3;
}

}  // namespace corvane::service::cli
