#pragma once

#include <atomic>
#include <chrono>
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
  // How long, once the shutdown has begun, the listener waits for its
  // connections to answer the request in flight and close; one still open
  // then is left to the end of the process.
  std::chrono::milliseconds drain{10'000};
  // Counts the listener's open connections for whoever watches them (none:
  // a count of its own). A connection counts until its task has ended and
  // let go of all it held: its buffers, its frames, its strand.
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
};

// The typed RPC listener. Binds `address`, logs "Corvane rpc server
// listening on {}" with the bound address (then calls `on_listening` with
// it, if given) and accepts connections until `shutdown` fires; every
// connection runs in a task of its own on a strand of the executor this
// coroutine runs on. Accept failures are logged and retried after a short
// back-off; a connection beyond the listener's cap (net::ConnectionCap) is
// closed at once. Fails only before accepting: Internal "rpc bind failed:
// {}" (also for a non-loopback address while the method gate is enforced)
// or "rpc listen_on failed: {}".
//
// Once `shutdown` has fired, every connection stops reading requests (see
// serve_connection) and the listener waits for them to end, at most
// options.drain; then it succeeds, with how many were still open (0: all
// ended).
[[nodiscard]] boost::asio::awaitable<tl::expected<std::size_t, error::ServiceError>> run_rpc_server(
    CorvaneServer server, ListenAddress address, net::ShutdownWatch shutdown,
    std::function<void(const std::string&)> on_listening = {}, RpcListenerOptions options = {});

// The task start-up runs for the RPC listener: logs "rpc server starting on
// {}", runs the listener over a server built from the state, its
// connections drawing on `memory` (none: a budget of its own), and logs "rpc
// server error: {}" when it fails. Never retried. Answers the connections
// still open when the listener's drain ended (0 when it failed).
[[nodiscard]] boost::asio::awaitable<std::size_t> rpc_server_task(
    app::AppState state, ListenAddress address, net::ShutdownWatch shutdown, boost::asio::any_io_executor blocking_pool,
    std::shared_ptr<net::MemoryBudget> memory = nullptr, std::chrono::milliseconds drain = RpcListenerOptions{}.drain);

}  // namespace corvane::service::rpc
