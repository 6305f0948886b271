/*
 * Runs the RPC accept loop as a coroutine. The outer task awaits an inner one that checks the
 * address, binds and loops; setup failures come back as an error value, which the outer task logs.
 * Accepted sockets move into separately spawned coroutines, so the loop goes back to accepting
 * without waiting for a connection to finish.
 */
#include "corvane-service/listener/rpc_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane-integration/log/event.hpp"
#include "corvane-service/listener/bind.hpp"
#include "corvane-service/server/accept_backoff.hpp"

namespace corvane::service::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "corvane_service::rpc";

void log(spdlog::level::level_enum level, std::string message) { integration::log::event(level, kTarget, message); }

asio::awaitable<tl::expected<void, error::ServiceError>> start_rpc_server(cli::SocketAddr address,
                                                                          RpcConnectionHandler serve,
                                                                          server::ShutdownFlag::Reader shutdown,
                                                                          RpcListenerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Checked before a socket is opened, so a refused address is not bound even briefly.
  if (options.loopback_only && !address.is_loopback()) {
    co_return tl::unexpected(error::ServiceError::internal(fmt::format(
        "rpc bind refused: {} is not a loopback address and the method gate is enforced", address.to_string())));
  }
  auto bound = bind_listener(executor, address);
  if (!bound) co_return tl::unexpected(error::ServiceError::internal("rpc bind failed: " + bound.error()));
  tcp::acceptor acceptor = std::move(*bound);
  boost::system::error_code ec;
  // Asked of the socket rather than taken from `address`: with port 0 the system picks the port,
  // and this gives the real one. A failure here only changes the log text.
  const auto local = acceptor.local_endpoint(ec);
  log(spdlog::level::info, fmt::format("Corvane rpc server listening on {}", ec ? "unknown" : endpoint_text(local)));

  server::AcceptBackoff backoff;
  for (;;) {
    tcp::socket socket(executor);
    boost::system::error_code accept_ec;
    // The side that finishes first cancels the other; index 0 means the shutdown won. The accept
    // error goes into `accept_ec` instead of being thrown, because `||` waits for a side to
    // succeed and a throw would leave it waiting for the shutdown.
    auto outcome = co_await (shutdown.changed() ||
                             acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, accept_ec)));
    if (outcome.index() == 0) {
      log(spdlog::level::info, "rpc server shutting down");
      break;
    }
    if (accept_ec) {
      log(spdlog::level::warn, fmt::format("Failed to accept connection: {}", accept_ec.message()));
      // Keeps a lasting accept error from spinning the loop; the race lets a shutdown cut the
      // pause short.
      asio::steady_timer pause(executor, backoff.failed());
      co_await (shutdown.changed() || pause.async_wait(asio::use_awaitable));
      continue;
    }
    backoff.succeeded();
    // Nothing awaits the spawned connection, and closing the acceptor below does not end it.
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
  acceptor.close(ec);
  co_return tl::expected<void, error::ServiceError>{};
}

}  // namespace

asio::awaitable<void> rpc_listener_task(cli::SocketAddr address, RpcConnectionHandler serve,
                                        server::ShutdownFlag::Reader shutdown, RpcListenerOptions options) {
  log(spdlog::level::info, fmt::format("rpc server starting on {}", address.to_string()));
  auto ran = co_await start_rpc_server(address, std::move(serve), std::move(shutdown), options);
  if (!ran) log(spdlog::level::err, "rpc server error: " + ran.error().to_string());
}

}  // namespace corvane::service::listener
