#include "corvane-service/server/serve_all.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <optional>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvane-integration/log/event.hpp"
#include "corvane-service/listener/tcp_jsonrpc_listener.hpp"
#include "corvane-service/rpc/listener.hpp"
#include "corvane-service/server/task_handle.hpp"
#include "corvane-service/transport/wendrake_announce.hpp"

namespace corvane::service::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane";

void log(core::trace::Level level, std::string message,
         std::initializer_list<integration::log::Field> fields = {}) {
  integration::log::event(level, kTarget, message, fields);
}

}  // namespace

asio::awaitable<int> serve_all(cli::ServerConfig config, HttpServing& http, app::AppState state,
                               ShutdownTrigger shutdown, std::shared_ptr<net::MemoryBudget> memory) {
  auto executor = co_await asio::this_coro::executor;
  auto flag = std::make_shared<ShutdownFlag>(executor);

  std::optional<TaskHandle> rpc_task;
  if (!config.no_rpc) {
    auto rpc_address = cli::parse_socket_addr(config.rpc_address);
    if (!rpc_address) {
      log(core::trace::Level::err, "rpc " + rpc_address.error());
      (void)http.stop();
      co_return 2;
    }
    // The typed RPC listener watches its own shutdown watch, fired when the
    // flag changes.
    net::ShutdownWatch watch;
    TaskHandle::spawn(executor, [](ShutdownFlag::Reader reader, net::ShutdownWatch w) -> asio::awaitable<void> {
      co_await reader.changed();
      w.fire();
    }(flag->reader(), watch));
    rpc::ListenAddress listen{rpc_address->ip, rpc_address->port};
    rpc_task = TaskHandle::spawn(executor, [](app::AppState st, rpc::ListenAddress at, net::ShutdownWatch w,
                                              asio::any_io_executor pool,
                                              std::shared_ptr<net::MemoryBudget> budget) -> asio::awaitable<void> {
      (void)co_await rpc::rpc_server_task(std::move(st), std::move(at), std::move(w), std::move(pool), std::move(budget));
    }(state.clone(), listen, watch, executor, memory));
  }

  std::optional<TaskHandle> tcp_task;
  if (config.tcp_address) {
    log(core::trace::Level::info, "TCP JSON-RPC opt-in enabled", {{"addr", config.tcp_address->to_string()}});
    // Bound here, so that the announcement carries the port the system
    // really gave, also when port 0 was asked for.
    auto bound = listener::bind_tcp_jsonrpc(executor, *config.tcp_address);
    if (!bound) {
      log(core::trace::Level::warn, "TCP JSON-RPC listener error: " + bound.error().to_string());
    } else {
      const std::uint16_t port = bound->local_endpoint().port();
      // The accept loop races the shutdown flag against each accept; the two
      // waits are cancelled across each other, which is only safe when their
      // completions never run at once: the loop runs on a strand.
      tcp_task = TaskHandle::spawn(
          asio::make_strand(executor),
          [](asio::ip::tcp::acceptor acceptor, app::AppState st, ShutdownFlag::Reader reader,
             std::shared_ptr<net::MemoryBudget> budget) -> asio::awaitable<void> {
            listener::TcpListenerOptions options;
            options.memory = std::move(budget);
            auto ran = co_await listener::run_tcp_jsonrpc_listener(std::move(acceptor), std::move(st), std::move(reader),
                                                                   options);
            if (!ran) {
              integration::log::event(core::trace::Level::warn, kTarget,
                                      "TCP JSON-RPC listener error: " + ran.error().to_string());
            }
          }(std::move(*bound), state.clone(), flag->reader(), memory));
      transport::spawn_announcement(
          executor, core::identity::TransportEndpoint{core::identity::TransportEndpoint::Tcp{config.tcp_address->ip, port}});
    }
  } else if (!config.tcp_only) {
    log(core::trace::Level::info, "TCP JSON-RPC disabled (UDS-only mode — pass --port to enable)");
  }

  http.serve();
  auto stopping = shutdown(std::move(flag));
  co_await std::move(stopping);
  // Calls that store many braids stop between two of them.
  state.shutdown.fire();
  const auto served = http.stop();
  if (rpc_task) co_await rpc_task->join();
  if (tcp_task) co_await tcp_task->join();
  if (!served) {
    log(core::trace::Level::err, fmt::format("Server error: {}", served.error()));
    co_return 1;
  }
  log(core::trace::Level::info, "Corvane shut down cleanly");
  co_return 0;
}

}  // namespace corvane::service::server
