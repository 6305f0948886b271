#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/net/shutdown_watch.hpp"
#include "corvane-service/rpc/server.hpp"

namespace corvane::service::rpc {

// The most one connection holds outside the memory budget: its allowance
// (its input and a small request's decoded form, a small answer), the
// table of its requests in flight and its task. The listener holds at most
// its share of the budget in these (net::memory_connection_cap).
inline constexpr std::size_t kConnectionOutsideBudget = 96 * 1024;

// What one typed RPC connection may cost the server.
struct ConnectionLimits {
  // How long the connection waits on its client, for the next frame to
  // arrive in full (idle, or part of a frame read) or, while an answer is
  // written, for the client to take more of it (counted from the last write
  // that made progress); past it the connection is closed. Time spent
  // running a request does not count.
  std::chrono::milliseconds client_wait{std::chrono::seconds(30)};
  // The process's memory budget. A frame larger than the connection's
  // allowance is read only once the budget holds its bytes (the wait counts
  // as waiting on the client), and they stay drawn until its request has
  // run; an answer larger than the allowance is charged to it until
  // written. A frame the budget makes no room for in time (or for its
  // decoded form) is answered the typed "server busy" error to the
  // identifier in its head, and the connection goes on, dropping the rest
  // of a frame refused unread as it arrives. None: the connection makes a
  // budget of the default size.
  std::shared_ptr<net::MemoryBudget> memory;
};

// One connection's task: reads its requests, runs each to completion
// before the next, and writes each answer before the next request runs, so
// at most one answer (one frame, at most 8 MiB) waits unwritten and reading
// pauses while it does. Ends when the connection ends; closes the socket.
// Runs on the executor it is spawned on, which must be a strand (or
// otherwise run one handler at a time).
//
// Once `shutdown` has fired no further request is read or run: the answer
// of the request that ran last is written, and the connection is closed. A
// connection waiting for a frame (idle, or holding part of one) or for the
// memory budget stops waiting; one running a request closes once its
// answer is written.
[[nodiscard]] boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ServeCorvaneRpc serve,
                                                            gate::ConnectionOrigin origin, ConnectionLimits limits,
                                                            net::ShutdownWatch shutdown = {});

}  // namespace corvane::service::rpc
