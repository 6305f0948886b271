#pragma once

// The typed RPC listener task: binds the RPC address, accepts until the
// shutdown flag changes and hands each connection to the per-connection
// service, which runs on its own.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "corvane-service/cli/socket_addr.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/server/shutdown_flag.hpp"

namespace corvane::service::listener {

// Serves one accepted connection to its end.
using RpcConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

struct RpcListenerOptions {
  // With the method gate enforced the typed RPC interface, which checks no
  // token, is offered on loopback addresses only: any other address is
  // refused like a failed bind.
  bool loopback_only = false;
};

// Binds, listens and accepts until shutdown; logs its start, its address,
// accept errors (retried after a back-off), its end, or its failure
// ("rpc server error: {}"). Never fails outward.
boost::asio::awaitable<void> rpc_listener_task(cli::SocketAddr address, RpcConnectionHandler serve,
                                               server::ShutdownFlag::Reader shutdown, RpcListenerOptions options);

}  // namespace corvane::service::listener
