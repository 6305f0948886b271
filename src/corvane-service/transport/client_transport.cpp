/*
 * Carries one JSON-RPC call to a peer. The endpoint's kind selects a TCP or local stream
 * connection, the request goes out as one line, one line is read back and parsed, and the socket
 * closes when the call's coroutine ends. Connecting and writing share one optional deadline, while
 * the answer has a limit of its own that starts after the write. Timeouts, system errors and bad
 * answers come back as IoError values, and the liveness probes are built on the same path.
 */
#include "corvane-service/transport/client_transport.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/text/case.hpp"
#include "corvane-core/text/trim.hpp"
#include "corvane-core/text/utf8.hpp"
#include "corvane-integration/net/tcp_connect.hpp"
#include "corvane-integration/net/timeout.hpp"

namespace corvane::service::transport {

namespace asio = boost::asio;
using core::identity::TransportEndpoint;

std::optional<TransportEndpoint> resolve_capability_endpoint(std::string_view capability) {
  return resolve_capability_endpoint_with(capability, core::identity::process_env());
}

std::optional<TransportEndpoint> resolve_capability_endpoint_with(std::string_view capability,
                                                                  const core::identity::EnvLookup& lookup) {
  // For example, "tax-report" is looked up as CAPABILITY_TAX_REPORT_ENDPOINT.
  std::string name = core::text::to_upper(capability);
  std::ranges::replace(name, '-', '_');
  auto value = core::identity::lookup_utf8(lookup, fmt::format("CAPABILITY_{}_ENDPOINT", name));
  if (!value) return std::nullopt;
  auto endpoint = core::identity::parse_transport_endpoint(*value);
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

namespace {

// Sets a closed stream apart from other failures, so callers can tell by the kind alone.
// read_line() handles end of stream itself and passes only other errors here.
IoError system_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return {IoError::Kind::UnexpectedEof, ec.message()};
  return {IoError::Kind::System, ec.message()};
}

// Reads up to and including the first line feed, or to the end of the
// stream, through an 8 KiB buffer; bytes after the first line are dropped.
template <class Stream>
asio::awaitable<tl::expected<std::string, IoError>> read_line(Stream& stream) {
  std::string line;
  std::array<char, 8192> buf{};
  boost::system::error_code ec;
  for (;;) {
    // The error is redirected instead of thrown, so the bytes of this read are appended before
    // `ec` is looked at.
    const std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    const char* end = buf.data() + n;
    const char* nl = std::find(static_cast<const char*>(buf.data()), end, '\n');
    line.append(static_cast<const char*>(buf.data()), nl == end ? end : nl + 1);
    // A complete line wins over an error reported by the same read.
    if (nl != end) break;
    // The end of the stream also ends the line, so a last line without a line feed is accepted. A
    // peer that sends nothing yields an empty string, which exchange() turns into an error.
    if (ec == asio::error::eof) break;
    if (ec) co_return tl::unexpected(system_error(ec));
    // No line feed has come yet, so every byte counts towards the limit. Checking on each pass
    // keeps an endless line from growing the buffer much beyond it.
    if (line.size() > kMaxAnswerLine) {
      co_return tl::unexpected(IoError{IoError::Kind::InvalidData, "JSON-RPC response line too long"});
    }
  }
  // The line may now end in a line feed, which the limit does not count: 8,388,608 bytes plus the
  // line feed make 8,388,609 and pass, one byte more fails. The loop's own check does not see the
  // last chunk, as the break comes first.
  if (line.size() > kMaxAnswerLine + 1) {
    co_return tl::unexpected(IoError{IoError::Kind::InvalidData, "JSON-RPC response line too long"});
  }
  // Checked on the whole line because a multi-byte character may be split between two reads.
  if (!core::text::is_utf8(line)) {
    co_return tl::unexpected(IoError{IoError::Kind::InvalidData, "stream did not contain valid UTF-8"});
  }
  co_return line;
}

using Clock = std::chrono::steady_clock;

IoError timed_out(std::string_view what) {
  return IoError{IoError::Kind::TimedOut, fmt::format("JSON-RPC {} timeout", what)};
}

// Runs `op` within what is left until `deadline`; without a deadline, as it
// is.
template <class T>
asio::awaitable<tl::expected<T, IoError>> before(std::optional<Clock::time_point> deadline,
                                                 asio::awaitable<tl::expected<T, IoError>> op, std::string_view what) {
  if (!deadline) co_return co_await std::move(op);
  // A deadline already passed becomes a zero wait, not a negative one. With a 5-second deadline
  // and a connect that took 2 seconds, the write gets the remaining 3.
  const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
  auto done = co_await integration::net::within(left, std::move(op));
  // An empty result means that time ran out; otherwise it holds what `op` returned, which may
  // itself be an error.
  if (!done) co_return tl::unexpected(timed_out(what));
  co_return std::move(*done);
}

template <class Stream>
asio::awaitable<tl::expected<void, IoError>> write_line(Stream& stream, const std::string& line) {
  boost::system::error_code ec;
  const std::size_t written =
      co_await asio::async_write(stream, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(system_error(ec));
  if (written != line.size()) co_return tl::unexpected(IoError{IoError::Kind::WriteZero, "failed to write whole buffer"});
  co_return tl::expected<void, IoError>{};
}

// Writes the request, then reads the answer on the same stream. `line` lives in this coroutine's
// frame until the end, which the asynchronous write needs because it only refers to the bytes. The
// answer's time starts once the write has succeeded, so a slow write does not shorten it.
template <class Stream>
asio::awaitable<tl::expected<nlohmann::json, IoError>> exchange(Stream& stream, const nlohmann::json& request,
                                                                std::optional<Clock::time_point> write_deadline,
                                                                Clock::duration answer_limit) {
  std::string line = request.dump();
  line.push_back('\n');
  auto written = co_await before(write_deadline, write_line(stream, line), "write");
  if (!written) co_return tl::unexpected(std::move(written.error()));

  auto answer = co_await integration::net::within(answer_limit, read_line(stream));
  if (!answer) co_return tl::unexpected(timed_out("response"));
  // Two layers are unwrapped in turn: the outer one is empty on a timeout, the inner one holds
  // read_line()'s own error.
  if (!*answer) co_return tl::unexpected(answer->error());
  const std::string& text = **answer;
  // Empty only when the stream ended before any byte. A bare line feed is not empty here and goes
  // on to the parser.
  if (text.empty()) {
    co_return tl::unexpected(IoError{IoError::Kind::UnexpectedEof, "remote closed connection without response"});
  }
  auto value = core::encoding::parse_json(core::text::trim_white_space(text));
  if (!value) co_return tl::unexpected(IoError{IoError::Kind::Other, value.error().to_string()});
  co_return std::move(*value);
}

asio::awaitable<tl::expected<asio::ip::tcp::socket, IoError>> connect_tcp(const TransportEndpoint::Tcp& tcp) {
  auto connected = co_await integration::net::tcp_connect(tcp.host, tcp.port);
  if (connected) co_return std::move(*connected);
  // A host without any address is reported as invalid input; other connection failures keep the
  // system's text.
  if (connected.error() == integration::net::make_error(integration::net::NetError::NoAddress)) {
    co_return tl::unexpected(IoError{IoError::Kind::InvalidInput, "could not resolve to any address"});
  }
  co_return tl::unexpected(system_error(connected.error()));
}

asio::awaitable<tl::expected<asio::local::stream_protocol::socket, IoError>> connect_uds(std::string path) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(system_error(ec));
  co_return std::move(socket);
}

// One call; with `connect_and_write`, connecting and writing together end
// by that deadline.
asio::awaitable<tl::expected<nlohmann::json, IoError>> call(TransportEndpoint endpoint, nlohmann::json request,
                                                            std::optional<Clock::duration> connect_and_write,
                                                            Clock::duration answer_limit) {
  std::optional<Clock::time_point> deadline;
  // Fixed once, before connecting, so that the write gets only the time the connect left over.
  if (connect_and_write) deadline = Clock::now() + *connect_and_write;
  // `tcp` and `uds` point into `endpoint`, which is taken by value so that it stays alive in this
  // coroutine's frame while the call is suspended.
  if (const auto* tcp = std::get_if<TransportEndpoint::Tcp>(&endpoint.value)) {
    auto socket = co_await before(deadline, connect_tcp(*tcp), "connect");
    if (!socket) co_return tl::unexpected(std::move(socket.error()));
    co_return co_await exchange(*socket, request, deadline, answer_limit);
  }
  if (const auto* uds = std::get_if<TransportEndpoint::Uds>(&endpoint.value)) {
    auto socket = co_await before(deadline, connect_uds(uds->path), "connect");
    if (!socket) co_return tl::unexpected(std::move(socket.error()));
    co_return co_await exchange(*socket, request, deadline, answer_limit);
  }
  const auto& mesh = std::get<TransportEndpoint::MeshRelay>(endpoint.value);
  co_return tl::unexpected(IoError{IoError::Kind::Unsupported,
                                   fmt::format("mesh_relay transport not yet implemented (peer={}, cap={})",
                                               mesh.peer_id, mesh.capability)});
}

}  // namespace

asio::awaitable<tl::expected<nlohmann::json, IoError>> send_jsonrpc(TransportEndpoint endpoint, nlohmann::json request,
                                                                    Clock::duration answer_limit) {
  // Without a deadline before() awaits the connect and the write directly, so only the answer is
  // timed.
  co_return co_await call(std::move(endpoint), std::move(request), std::nullopt, answer_limit);
}

asio::awaitable<tl::expected<nlohmann::json, IoError>> send_jsonrpc(TransportEndpoint endpoint, nlohmann::json request,
                                                                    CallLimits limits) {
  co_return co_await call(std::move(endpoint), std::move(request), limits.connect_and_write, limits.answer);
}

asio::awaitable<tl::expected<void, IoError>> try_liveness_probe(TransportEndpoint endpoint) {
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"method", "health.liveness"}, {"params", nlohmann::json::object()},
                            {"id", 1}};
  // Only the answer is limited here; liveness_within() adds the bound that also covers connecting
  // and writing.
  auto answer = co_await send_jsonrpc(std::move(endpoint), std::move(request), std::chrono::seconds(3));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (answer->is_object() && answer->contains("result")) co_return tl::expected<void, IoError>{};
  co_return tl::unexpected(IoError{IoError::Kind::InvalidData, "no result in liveness response"});
}

asio::awaitable<ProbeResult> liveness_within(TransportEndpoint endpoint, std::chrono::steady_clock::duration limit) {
  // The overall limit wraps the probe's own 3-second answer limit, so whichever passes first
  // decides the outcome. With a limit of 10 seconds and a peer that accepts the request at once
  // but stays silent, the probe ends after about 3 seconds as Failed with a TimedOut error, not as
  // Elapsed.
  auto outcome = co_await integration::net::within(limit, try_liveness_probe(std::move(endpoint)));
  if (!outcome) co_return ProbeResult{ProbeOutcome::Elapsed, std::nullopt};
  if (!*outcome) co_return ProbeResult{ProbeOutcome::Failed, outcome->error()};
  co_return ProbeResult{ProbeOutcome::Alive, std::nullopt};
}

}  // namespace corvane::service::transport
