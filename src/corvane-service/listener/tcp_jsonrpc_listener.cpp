#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/text/utf8.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "corvane-service/jsonrpc/response.hpp"
#include "corvane-service/listener/bind.hpp"
#include "corvane-service/server/accept_backoff.hpp"

namespace corvane::service::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "corvane_service::tcp_jsonrpc";

void log(core::trace::Level level, std::string message) {
  integration::log::event(level, kTarget, message);
}

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.stream"; }
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

std::error_code invalid_utf8() {
  static const StreamCategory category;
  return {1, category};
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

std::string parse_error_answer(std::string_view reason) {
  nlohmann::json answer = {{"error", {{"code", -32700}, {"message", fmt::format("Parse error: {}", reason)}}},
                           {"id", nullptr},
                           {"jsonrpc", "2.0"}};
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<std::optional<std::string>> answer_line(const app::AppState& state, std::string_view line,
                                                        gate::ConnectionOrigin origin) {
  if (blank(line)) co_return std::nullopt;
  auto value = core::encoding::parse_json(line);
  if (!value) co_return parse_error_answer(value.error().to_string());
  auto response = co_await jsonrpc::process_single(state, std::move(*value), origin);
  if (!response) co_return std::nullopt;
  co_return jsonrpc::response_text(*response);
}

asio::awaitable<tl::expected<void, error::ServiceError>> handle_tcp_connection_raw(tcp::socket stream,
                                                                                   app::AppState state) {
  std::string pending;  // bytes read past the last whole line
  // Where the connection came from, as the accepted socket sees it.
  boost::system::error_code peer_ec;
  const auto peer = stream.remote_endpoint(peer_ec);
  const auto origin = peer_ec ? gate::ConnectionOrigin::Remote : gate::origin_of_peer(peer.address().to_string());
  std::array<char, 8192> buf{};
  bool eof = false;
  for (;;) {
    // One line: up to a line feed, or what is left when the peer has closed.
    std::size_t nl = pending.find('\n');
    while (nl == std::string::npos && !eof && pending.size() <= kMaxRequestLine) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t before = pending.size();
      pending.append(buf.data(), n);
      if (ec == asio::error::eof) {
        eof = true;
      } else if (ec) {
        co_return tl::unexpected(error::ServiceError(static_cast<std::error_code>(ec)));
      }
      nl = pending.find('\n', before);
    }
    if (nl == std::string::npos && pending.size() > kMaxRequestLine) {
      // Too long to be a request: one answer, then the connection is closed.
      std::string answer = parse_error_answer(fmt::format("request line exceeds {} bytes", kMaxRequestLine));
      answer.push_back('\n');
      boost::system::error_code ec;
      co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      co_return tl::expected<void, error::ServiceError>{};
    }
    if (nl == std::string::npos && pending.empty()) co_return tl::expected<void, error::ServiceError>{};
    std::string line = nl == std::string::npos ? std::move(pending) : pending.substr(0, nl);
    pending = nl == std::string::npos ? std::string() : pending.substr(nl + 1);
    if (line.size() > kMaxRequestLine) {
      std::string answer = parse_error_answer(fmt::format("request line exceeds {} bytes", kMaxRequestLine));
      answer.push_back('\n');
      boost::system::error_code ec;
      co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      co_return tl::expected<void, error::ServiceError>{};
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::text::is_utf8(line)) co_return tl::unexpected(error::ServiceError(invalid_utf8()));

    auto answer = co_await answer_line(state, line, origin);
    if (answer) {
      answer->push_back('\n');
      boost::system::error_code ec;
      const std::size_t written =
          co_await asio::async_write(stream, asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return tl::unexpected(error::ServiceError(static_cast<std::error_code>(ec)));
      if (written != answer->size()) {
        co_return tl::unexpected(error::ServiceError(std::make_error_code(std::errc::io_error)));
      }
    }
    if (eof && pending.empty()) co_return tl::expected<void, error::ServiceError>{};
  }
}

asio::awaitable<tl::expected<void, error::ServiceError>> run_tcp_jsonrpc_listener(tcp::acceptor acceptor,
                                                                                  app::AppState state,
                                                                                  server::ShutdownFlag::Reader shutdown) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  log(core::trace::Level::info,
      fmt::format("JSON-RPC 2.0 TCP (newline-delimited) listening on {}", ec ? "unknown" : endpoint_text(local)));
  auto executor = co_await asio::this_coro::executor;
  server::AcceptBackoff backoff;
  for (;;) {
    tcp::socket socket(executor);
    boost::system::error_code accept_ec;
    auto outcome = co_await (shutdown.changed() ||
                             acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, accept_ec)));
    if (outcome.index() == 0) {
      log(core::trace::Level::info, "TCP JSON-RPC listener shutting down");
      break;
    }
    if (accept_ec) {
      log(core::trace::Level::warn, fmt::format("TCP JSON-RPC accept error: {}", accept_ec.message()));
      asio::steady_timer pause(executor, backoff.failed());
      co_await (shutdown.changed() || pause.async_wait(asio::use_awaitable));
      continue;
    }
    backoff.succeeded();
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const std::string peer_text = peer_ec ? "unknown" : endpoint_text(peer);
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) {
      log(core::trace::Level::warn, fmt::format("TCP set_nodelay for {} failed (non-fatal): {}", peer_text, nodelay_ec.message()));
    }
    asio::co_spawn(
        executor,
        [](tcp::socket s, app::AppState st, std::string who) -> asio::awaitable<void> {
          auto served = co_await handle_tcp_connection_raw(std::move(s), std::move(st));
          if (!served) {
            integration::log::event(core::trace::Level::warn, kTarget,
                                    fmt::format("TCP JSON-RPC connection from {}: {}", who, served.error().to_string()));
          }
        }(std::move(socket), state.clone(), peer_text),
        asio::detached);
  }
  acceptor.close(ec);
  co_return tl::expected<void, error::ServiceError>{};
}

asio::awaitable<tl::expected<void, error::ServiceError>> start_tcp_jsonrpc_listener(cli::SocketAddr address,
                                                                                    app::AppState state,
                                                                                    server::ShutdownFlag::Reader shutdown) {
  auto bound = bind_tcp_jsonrpc(co_await asio::this_coro::executor, address);
  if (!bound) co_return tl::unexpected(std::move(bound.error()));
  co_return co_await run_tcp_jsonrpc_listener(std::move(*bound), std::move(state), std::move(shutdown));
}

tl::expected<tcp::acceptor, error::ServiceError> bind_tcp_jsonrpc(const asio::any_io_executor& executor,
                                                                  const cli::SocketAddr& address) {
  auto bound = bind_listener(executor, address);
  if (!bound) {
    return tl::unexpected(
        error::ServiceError::internal(fmt::format("TCP JSON-RPC bind on {} failed: {}", address.to_string(), bound.error())));
  }
  return std::move(*bound);
}

}  // namespace corvane::service::listener
