#include "corvane-service/server/run_server.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvane-integration/log/event.hpp"
#include "corvane-service/bootstrap/infant_bootstrap.hpp"
#include "corvane-service/http/server.hpp"
#include "corvane-service/http/service_router.hpp"
#include "corvane-service/rpc/listener.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"
#include "corvane-service/server/log_setup.hpp"
#include "corvane-service/server/shutdown_signal.hpp"
#include "corvane-service/server/task_handle.hpp"
#include "corvane-service/transport/wendrake_announce.hpp"

namespace corvane::service::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane";

void log(spdlog::level::level_enum level, std::string message, std::initializer_list<integration::log::Field> fields = {}) {
  integration::log::event(level, kTarget, message, fields);
}

// The second half of the run: the listener tasks, the announcement, HTTP
// until the shutdown signal, then the joins in their fixed order.
asio::awaitable<int> serve_all(cli::ServerConfig config, http::HttpServer& http_server, app::AppState state) {
  auto executor = co_await asio::this_coro::executor;
  auto flag = std::make_shared<ShutdownFlag>(executor);

  std::optional<TaskHandle> rpc_task;
  if (!config.no_rpc) {
    auto rpc_address = cli::parse_socket_addr(config.rpc_address);
    if (!rpc_address) {
      log(spdlog::level::err, "rpc " + rpc_address.error());
      http_server.shutdown();
      co_return 2;
    }
    // The typed RPC listener watches its own shutdown watch, fired when the
    // flag changes.
    rpc::ShutdownWatch watch;
    TaskHandle::spawn(executor, [](ShutdownFlag::Reader reader, rpc::ShutdownWatch w) -> asio::awaitable<void> {
      co_await reader.changed();
      w.fire();
    }(flag->reader(), watch));
    rpc::ListenAddress listen{rpc_address->ip, rpc_address->port};
    rpc_task = TaskHandle::spawn(executor, rpc::rpc_server_task(state.clone(), listen, watch, executor));
  }

  std::optional<TaskHandle> tcp_task;
  if (config.tcp_address) {
    log(spdlog::level::info, "TCP JSON-RPC opt-in enabled", {{"addr", config.tcp_address->to_string()}});
    // Bound here, so that the announcement carries the port the system
    // really gave, also when port 0 was asked for.
    auto bound = listener::bind_tcp_jsonrpc(executor, *config.tcp_address);
    if (!bound) {
      log(spdlog::level::warn, "TCP JSON-RPC listener error: " + bound.error().to_string());
    } else {
      const std::uint16_t port = bound->local_endpoint().port();
      tcp_task = TaskHandle::spawn(
          executor, [](asio::ip::tcp::acceptor acceptor, app::AppState st, ShutdownFlag::Reader reader) -> asio::awaitable<void> {
            auto ran = co_await listener::run_tcp_jsonrpc_listener(std::move(acceptor), std::move(st), std::move(reader));
            if (!ran) {
              integration::log::event(spdlog::level::warn, "corvane", "TCP JSON-RPC listener error: " + ran.error().to_string());
            }
          }(std::move(*bound), state.clone(), flag->reader()));
      transport::spawn_announcement(
          executor, core::identity::TransportEndpoint{core::identity::TransportEndpoint::Tcp{config.tcp_address->ip, port}});
    }
  } else if (!config.tcp_only) {
    log(spdlog::level::info, "TCP JSON-RPC disabled (UDS-only mode — pass --port to enable)");
  }

  co_await shutdown_signal(std::move(flag));
  http_server.shutdown();
  if (rpc_task) co_await rpc_task->join();
  if (tcp_task) co_await tcp_task->join();
  log(spdlog::level::info, "Corvane shut down cleanly");
  co_return 0;
}

}  // namespace

asio::awaitable<int> run_server(cli::ServerConfig config) {
  install_console_logger(parse_log_level(config.log_level));
  log(spdlog::level::info, "Corvane starting — semantic provenance and attribution layer");
  if (config.transport_endpoint) {
    log(spdlog::level::info, "Transport endpoint injected by launcher",
        {{"transport", config.transport_endpoint->to_string()}});
  }

  bootstrap::BootstrapConfig boot_config;
  boot_config.storage.backend = config.storage;
  boot_config.storage.path = config.storage_path;
  bootstrap::BootstrapOptions options;
  if (auto http = cli::parse_socket_addr(config.http_address)) options.jsonrpc_listener_ips.push_back(http->ip);
  if (config.tcp_address) options.jsonrpc_listener_ips.push_back(config.tcp_address->ip);
  auto booted = co_await bootstrap::infant_bootstrap_with_config(std::move(boot_config), std::move(options));
  if (!booted) {
    log(spdlog::level::err, "Bootstrap failed: " + booted.error().to_string());
    co_return 2;
  }
  log(spdlog::level::info, "Service initialized", {{"ambrel", booted->self.name}, {"storage", config.storage}});

  auto router = std::make_shared<const http::Router>(http::create_router(booted->state.clone()));
  auto http_address = cli::parse_socket_addr(config.http_address);
  if (!http_address) {
    log(spdlog::level::err, "HTTP " + http_address.error());
    co_return 2;
  }
  http::HttpServer http_server(router);
  auto port = http_server.start(http_address->ip, http_address->port);
  if (!port) {
    log(spdlog::level::err, fmt::format("Failed to bind HTTP on {}: {}", http_address->to_string(), port.error()));
    co_return 3;
  }
  cli::SocketAddr bound = *http_address;
  bound.port = *port;
  const std::string shown = bound.to_string();
  log(spdlog::level::info, fmt::format("REST + JSON-RPC 2.0 listening on http://{}", shown));
  log(spdlog::level::info, fmt::format("  Health: http://{}/health", shown));
  log(spdlog::level::info, fmt::format("  JSON-RPC: POST http://{}/jsonrpc", shown));
  log(spdlog::level::info, fmt::format("  REST API: http://{}/api/v1/", shown));
  co_return co_await serve_all(std::move(config), http_server, std::move(booted->state));
}

}  // namespace corvane::service::server
