#include "corvane-service/rpc/listener.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/task_executor.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/net/accept_backoff.hpp"
#include "corvane-service/net/connection_cap.hpp"
#include "corvane-service/net/connection_stop.hpp"
#include "corvane-service/rpc/connection.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::service::rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tl::expected<ListenAddress, std::string> ListenAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec || (addr.is_v6() && !text.starts_with('['))) {
    return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
  for (char c : port) {
    if (c < '0' || c > '9') return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return tl::unexpected(fmt::format("invalid socket address syntax: {}", text));
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string ListenAddress::to_string() const {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  return ListenAddress{ep.address().to_string(), ep.port()}.to_string();
}

// Serves an accepted connection in a task of its own on its strand (made
// from `base`), holding one of the listener's slots for its whole life;
// closes it at once when the listener is at its cap.
void start_connection(tcp::socket socket, const ServeCorvaneRpc& serve, net::ConnectionCap& cap,
                      ConnectionLimits limits, const net::ShutdownWatch& shutdown, const asio::any_io_executor& base) {
  auto slot = cap.try_take();
  if (!slot) {
    if (cap.first_refusal()) spdlog::warn("rpc refusing connections: {} connections are open", cap.limit());
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  boost::system::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  const auto origin = peer_ec ? gate::ConnectionOrigin::Remote : gate::origin_of_peer(peer.address().to_string());
  // Each connection's task carries its requests' spans only while it runs.
  auto strand = core::trace::task_executor(socket.get_executor());
  asio::co_spawn(
      strand,
      [](tcp::socket s, ServeCorvaneRpc sv, gate::ConnectionOrigin o, ConnectionLimits l,
         net::ShutdownWatch stop) -> asio::awaitable<void> {
        co_await serve_connection(std::move(s), std::move(sv), o, l, std::move(stop));
      }(std::move(socket), serve, origin, limits, shutdown),
      // The slot goes back once the task and its strand are gone.
      [base, held = std::move(*slot)](std::exception_ptr e) mutable {
        net::give_back_after_this_handler(base, std::move(held));
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          spdlog::error("rpc connection task failed: {}", ex.what());
        } catch (...) {
          spdlog::error("rpc connection task failed");
        }
      });
}

// The listener's steps. Runs on a strand (`executor`), where the shutdown's
// closing of the acceptor is posted too, so the two never touch the
// acceptor at once; connections get strands of `base`.
asio::awaitable<tl::expected<std::size_t, error::ServiceError>> listen(
    CorvaneServer server, ListenAddress address, net::ShutdownWatch shutdown,
    std::function<void(const std::string&)> on_listening, RpcListenerOptions options, asio::any_io_executor base) {
  using error::ServiceError;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) co_return tl::unexpected(ServiceError::internal(fmt::format("rpc bind failed: {}", ec.message())));
  // With the gate enforced the service is meant for this host's own
  // callers; the typed RPC, whose calls carry no credentials, stays on
  // loopback.
  if (server.gate_enforced() && !gate::is_loopback_address(address.ip)) {
    spdlog::error("rpc server refuses to bind {}: the method gate is enforced and the typed RPC listens on loopback only",
                  address.to_string());
    co_return tl::unexpected(ServiceError::internal(
        fmt::format("rpc bind failed: {} is not a loopback address and the method gate is enforced", address.ip)));
  }
  const tcp::endpoint endpoint(ip, address.port);
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  if (acceptor->open(endpoint.protocol(), ec); !ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return tl::unexpected(ServiceError::internal(fmt::format("rpc bind failed: {}", ec.message())));

  std::string local = "unknown";
  if (auto ep = acceptor->local_endpoint(ec); !ec) {
    local = endpoint_text(ep);
  } else {
    co_return tl::unexpected(ServiceError::internal(fmt::format("rpc listen_on failed: {}", ec.message())));
  }
  spdlog::info("Corvane rpc server listening on {}", local);
  if (on_listening) on_listening(local);

  const auto subscription = shutdown.on_fire([acceptor] {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  const ServeCorvaneRpc serve(std::move(server));
  net::AcceptBackoff backoff;
  // The connections share one budget, and are as many as its share holds.
  options.connection.memory = net::budget_or_default(std::move(options.connection.memory));
  net::ConnectionCap cap(std::min(net::listener_connection_cap(),
                                  net::memory_connection_cap(options.connection.memory->limit(), kConnectionOutsideBudget)),
                         options.open_connections);
  asio::steady_timer pause(executor);
  while (!shutdown.fired()) {
    std::string failure;
    try {
      auto [accept_ec, socket] = co_await acceptor->async_accept(asio::make_strand(base), kTuple);
      if (shutdown.fired()) break;
      if (accept_ec) {
        failure = accept_ec.message();
      } else {
        backoff.succeeded();
        start_connection(std::move(socket), serve, cap, options.connection, shutdown, base);
      }
    } catch (const std::exception& e) {
      // Setting up what an accept needs can throw when no descriptor is left.
      failure = e.what();
    }
    if (!failure.empty()) {
      spdlog::warn("Failed to accept connection: {}", failure);
      pause.expires_after(backoff.failed());
      co_await pause.async_wait(kTuple);
    }
  }
  shutdown.forget(subscription);
  spdlog::info("rpc server shutting down");
  acceptor->close(ec);
  // The connections have seen the same watch fire.
  co_return co_await net::connections_drained(cap, std::chrono::steady_clock::now() + options.drain);
}

}  // namespace

asio::awaitable<tl::expected<std::size_t, error::ServiceError>> run_rpc_server(
    CorvaneServer server, ListenAddress address, net::ShutdownWatch shutdown,
    std::function<void(const std::string&)> on_listening, RpcListenerOptions options) {
  auto base = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(base);
  auto listening = asio::co_spawn(strand,
                                  listen(std::move(server), std::move(address), std::move(shutdown),
                                         std::move(on_listening), options, base),
                                  asio::use_awaitable);
  co_return co_await std::move(listening);
}

asio::awaitable<std::size_t> rpc_server_task(app::AppState state, ListenAddress address, net::ShutdownWatch shutdown,
                                             asio::any_io_executor blocking_pool, std::shared_ptr<net::MemoryBudget> memory,
                                             std::chrono::milliseconds drain) {
  // Said once here rather than on every call: typed RPC calls carry no
  // credentials.
  const bool enforced = state.method_gate && state.method_gate->enforced();
  spdlog::info("rpc server starting on {}; its calls carry no credentials and run unauthenticated ({})",
               address.to_string(), enforced ? "the gate is enforced: only the health and status probes answer"
                                             : "the gate is permissive: every operation answers");
  auto server = CorvaneServer::from_app_state(state, std::move(blocking_pool));
  RpcListenerOptions options;
  options.connection.memory = std::move(memory);
  options.drain = drain;
  auto result = co_await run_rpc_server(std::move(server), std::move(address), std::move(shutdown), {}, options);
  if (!result) {
    spdlog::error("rpc server error: {}", result.error().to_string());
    co_return 0;
  }
  co_return *result;
}

}  // namespace corvane::service::rpc
