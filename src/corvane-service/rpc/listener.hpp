#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/rpc/connection.hpp"
#include "corvane-service/rpc/server.hpp"
#include "corvane-service/net/shutdown_watch.hpp"

namespace corvane::service::rpc {

// A socket address "ip:port" or "[ipv6]:port", parsed.
struct ListenAddress {
  std::string ip;
  std::uint16_t port = 0;
  [[nodiscard]] static tl::expected<ListenAddress, std::string> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;
};

struct RpcListenerOptions {
  ConnectionLimits connection;  // for each accepted connection
};

// The typed RPC listener. Binds `address`, logs "Corvane rpc server
// listening on {}" with the bound address (then calls `on_listening` with
// it, if given) and accepts connections until `shutdown` fires; every
// connection runs in a task of its own on a strand of the executor this
// coroutine runs on. Accept failures are logged and retried after a short
// back-off; a connection beyond the listener's cap (net::ConnectionCap) is
// closed at once. Returns success only after shutdown; fails only before
// accepting: Internal "rpc bind failed: {}" (also for a non-loopback
// address while the method gate is enforced) or "rpc listen_on failed: {}".
// Connections already accepted go on until they end by themselves.
[[nodiscard]] boost::asio::awaitable<tl::expected<void, error::ServiceError>> run_rpc_server(
    CorvaneServer server, ListenAddress address, net::ShutdownWatch shutdown,
    std::function<void(const std::string&)> on_listening = {}, RpcListenerOptions options = {});

// The task start-up runs for the RPC listener: logs "rpc server starting on
// {}", runs the listener over a server built from the state, its
// connections drawing on `memory` (none: a budget of its own), and logs "rpc
// server error: {}" when it fails. Never retried.
[[nodiscard]] boost::asio::awaitable<void> rpc_server_task(app::AppState state, ListenAddress address,
                                                           net::ShutdownWatch shutdown,
                                                           boost::asio::any_io_executor blocking_pool,
                                                           std::shared_ptr<net::MemoryBudget> memory = nullptr);

}  // namespace corvane::service::rpc
