#pragma once

// JSON-RPC 2.0 over plain TCP: one request per line in, one answer per line
// out, each connection served by its own task, lines strictly in order.

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/cli/socket_addr.hpp"
#include "corvane-service/error/service_error.hpp"
#include "corvane-service/net/connection_cap.hpp"
#include "corvane-service/net/connection_memory.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/net/shutdown_watch.hpp"
#include "corvane-service/server/shutdown_flag.hpp"

namespace corvane::service::listener {

// The longest request line read; a longer one gets one -32700 answer and
// the connection is closed.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024 * 1024;

// The longest answer line written; a longer answer is replaced by a -32603
// error with the request's id. With one line in work at a time (the next is
// read only after the answer is written), this bounds what a connection holds
// in answers not yet written.
inline constexpr std::size_t kMaxAnswerLine = 8 * 1024 * 1024;

// The most one connection holds outside the memory budget: its allowance
// (its input up to a short line, a short line's parsed form, a small
// answer), its read buffer and its task. The listener holds at most its
// share of the budget in these (net::memory_connection_cap).
inline constexpr std::size_t kConnectionOutsideBudget = 96 * 1024;

// Limits of each connection, in time and in number.
struct TcpListenerOptions {
  // Time allowed for the next whole line to arrive, counted from when the
  // connection starts waiting for it; a connection idle for longer, or
  // holding an incomplete line, is closed.
  std::chrono::milliseconds line_timeout{30'000};
  // Time allowed between two writes of an answer that make progress: a peer
  // that keeps reading gets every answer however slowly it reads, one that
  // takes nothing for this long is disconnected.
  std::chrono::milliseconds write_timeout{30'000};
  // Connections held open at once; one more is accepted and closed at once.
  // The listener holds at most as many as its share of the memory budget
  // allows (kConnectionOutsideBudget each).
  std::size_t max_connections = net::listener_connection_cap();
  // How long, once the shutdown has begun, the listener waits for its
  // connections to answer the request in flight and close; one still open
  // then is left to the end of the process.
  std::chrono::milliseconds drain{10'000};
  // The process's memory budget. What a connection holds past its
  // allowance draws on it: a line longer than half the allowance is read
  // only once the budget holds room for the longest line (reading paused,
  // within the line's time limit); before a long line is parsed the
  // connection waits likewise for its parsed form (what parsing builds, and
  // the params read from it), and one whose parsed form alone exceeds the
  // budget is answered -32600 without being parsed; the answer draws as it
  // is built and is answered -32603 "server busy, retry later" when the
  // budget is spent. A line the budget makes no room for in time is
  // answered "server busy" too: with its id when it was read whole (the
  // connection goes on), with a null id when the room was for reading it,
  // and then the rest of it is read and dropped through the fixed read
  // buffer, within a line's time, before the next line is read. None: the
  // listener makes one of the default size.
  std::shared_ptr<net::MemoryBudget> memory;
  // Counts the listener's open connections for whoever watches them (none:
  // a count of its own). A connection counts until its task has ended and
  // let go of all it held: its buffers, its frames, its strand.
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
};

// Binds `address` (one attempt) on the caller's executor, then runs the
// listener. A bind failure is the internal error "TCP JSON-RPC bind on
// {address} failed: {reason}".
boost::asio::awaitable<tl::expected<std::size_t, error::ServiceError>> start_tcp_jsonrpc_listener(
    cli::SocketAddr address, app::AppState state, server::ShutdownFlag::Reader shutdown);

// The listening socket, or the internal error
// "TCP JSON-RPC bind on {address} failed: {reason}".
[[nodiscard]] tl::expected<boost::asio::ip::tcp::acceptor, error::ServiceError> bind_tcp_jsonrpc(
    const boost::asio::any_io_executor& executor, const cli::SocketAddr& address);

// Accepts until the shutdown flag changes. Accept errors are logged and
// retried after a back-off. A connection over the cap is closed at once.
// Runs from any executor: the loop moves the listening socket to a strand
// of its own and runs there, where each accept and each back-off is raced
// against the flag (the flag's write only posts to that strand).
// Connections run on strands of the executor `acceptor` was bound on.
//
// Once the flag has changed, every connection stops reading requests (see
// handle_tcp_connection_raw) and the listener waits for them to end, at
// most options.drain. Answers how many were still open then (0: all ended).
boost::asio::awaitable<tl::expected<std::size_t, error::ServiceError>> run_tcp_jsonrpc_listener(
    boost::asio::ip::tcp::acceptor acceptor, app::AppState state, server::ShutdownFlag::Reader shutdown,
    TcpListenerOptions options = {});

// Serves one connection until the peer closes it, an error ends it (a line
// or a write past its time limit included) or `shutdown` fires. Runs on the
// executor of `stream`, which must be a strand (or a context run by one
// thread): its reads and writes race a timer made on it, and its waits the
// shutdown. A wait for the memory budget counts in the line's time limit.
//
// Once `shutdown` has fired no further line is read or run: a connection
// waiting for a line (idle, or holding part of one) or for the memory
// budget ends at once, and one running a request ends once its answer is
// written, whatever lines the peer sent after it.
boost::asio::awaitable<tl::expected<void, error::ServiceError>> handle_tcp_connection_raw(
    boost::asio::ip::tcp::socket stream, app::AppState state, TcpListenerOptions options = {},
    net::ShutdownWatch shutdown = {});

// The answer line (without its line feed) for one request line; none for a
// blank line or a notification. The answer draws on `memory` as it is built
// and its text stays held there (the caller gives it back once written);
// what the line's parsed form holds there (`parsed`) is given back once the
// request has run. None: a budget of the default size of its own.
boost::asio::awaitable<std::optional<std::string>> answer_line(
    const app::AppState& state, std::string_view line,
    gate::ConnectionOrigin origin = gate::ConnectionOrigin::Loopback, std::shared_ptr<net::ConnectionMemory> memory = nullptr,
    std::size_t parsed = 0);

// The -32700 answer built here: {"error":{"code":-32700,"message":…},"id":null,"jsonrpc":"2.0"}.
[[nodiscard]] std::string parse_error_answer(std::string_view reason);

}  // namespace corvane::service::listener
