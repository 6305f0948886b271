#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "corvane-service/http/router.hpp"
#include "corvane-service/net/connection_cap.hpp"
#include "corvane-service/net/memory_budget.hpp"

namespace corvane::service::http {

struct ServerOptions {
  // Worker threads of the server's own run time.
  unsigned threads = 4;
  // Time allowed for one whole request (headers and body) to arrive, and
  // for an idle keep-alive connection to send its next one; a client that
  // takes longer is disconnected.
  std::chrono::milliseconds read_timeout{30'000};
  // Time allowed between two writes of an answer that make progress: a
  // client that keeps reading gets the whole answer however slowly it
  // reads; one that takes nothing for this long is disconnected.
  std::chrono::milliseconds write_timeout{30'000};
  // How long shutdown() waits for requests being handled to finish.
  std::chrono::milliseconds drain_timeout{10'000};
  // How long the server's end waits at most, after the drain, for pool
  // jobs still to hand a result to one of its connections (store work of a
  // request that outlived the drain), unless wait_for_jobs() waited first.
  std::chrono::milliseconds jobs_timeout{10'000};
  // Connections held open at once; one more is accepted and closed at once.
  // The server holds at most as many as its share of the memory budget
  // allows (kConnectionOutsideBudget each).
  std::size_t max_connections = net::listener_connection_cap();
  // The process's memory budget, drawn on past each connection's allowance.
  // A request body is read only once the connection may hold its bytes (its
  // Content-Length, or the body limit for a chunked body), and parsed only
  // once it may hold the parsed form too; the waits pause reading, count in
  // the read's time limit and end at shutdown. A body whose parsed form
  // alone exceeds the budget is answered 413, one that cannot wait without
  // holding others up for ever, or that the budget makes no room for within
  // the read's time, 503 with Retry-After; the connection then goes on. A
  // body refused room to be read is answered likewise before it is read,
  // and the connection is closed after the answer. Answers draw on it as
  // they are built (Request::memory) and stay held until written. None: the
  // server makes one of the default size.
  std::shared_ptr<net::MemoryBudget> memory;
};

// The request line and header fields of one request, and separately the
// trailer fields of a chunked body, may take this many bytes; more is
// answered 431 and the connection is closed.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
// And at most this many fields each: a field costs the parser an allocation
// of its own beside its text.
inline constexpr std::size_t kFieldLimit = 100;

// The most one connection holds outside the memory budget: its allowance
// (a small request, its parsed form and its answer), its read buffer (two
// heads), the head it parsed (kHeaderLimit bytes of text in kFieldLimit
// fields) and the copy of it the router sees, and its task. The server
// holds at most its share of the budget in these (net::memory_connection_cap).
inline constexpr std::size_t kConnectionOutsideBudget = 128 * 1024;

// Serves one router over HTTP/1.1 with keep-alive on its own threads. Each
// connection runs as one coroutine on one of the worker threads and handles its
// requests one after another; a failing connection never stops the server,
// and accept errors are retried after a short pause.
//
// Bodies over kBodyLimit are answered 413 and header or trailer sections over
// kHeaderLimit bytes or kFieldLimit fields 431, and the connection is closed; a request that is not valid
// HTTP closes the connection. A handler that throws is answered 500; an
// exception that escapes a connection's task is logged and ends only that
// connection.
class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Router> router, ServerOptions options = {});
  // Shuts down, then waits (at most options.jobs_timeout, unless
  // wait_for_jobs() waited already) until no pool job answers to one of the
  // server's contexts (backend/jobs_in_flight.hpp) before the contexts go.
  // Were some job still to answer, the contexts are kept for the rest of
  // the process rather than freed under it.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address (an IP literal) and port (0: any free port) and starts
  // serving; answers the bound port.
  [[nodiscard]] tl::expected<std::uint16_t, std::string> start(std::string_view address, std::uint16_t port);

  // The two halves of start(): bind() opens and binds the listener without
  // accepting from it (a failure carries the system's text alone); serve()
  // starts accepting. A server that is shut down without serve() has never
  // answered anyone on its address.
  [[nodiscard]] tl::expected<std::uint16_t, std::string> bind(std::string_view address, std::uint16_t port);
  void serve();

  // Graceful stop: no new connections, requests being handled finish and
  // are answered (with "Connection: close"), idle connections are closed;
  // then the threads end. Safe to call more than once.
  void shutdown();

  // Shuts down, then waits until no pool job answers to one of the
  // server's connections, or until `deadline`: false when some job still
  // does. The server's end then waits no more.
  [[nodiscard]] bool wait_for_jobs(std::chrono::steady_clock::time_point deadline);

  // The connections open now; after shutdown(), those that outlived the
  // drain.
  [[nodiscard]] std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::service::http
