#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/cli/server_config.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/server/shutdown_flag.hpp"
#include "corvane-service/server/store_closing.hpp"

namespace corvane::service::server {

// How long the stop lets every listener's connections finish the request
// in flight (the HTTP drain, and the typed and newline listeners' own),
// and how long it then waits at most for store work still in flight: one
// SIGINT or SIGTERM ends the run within their sum, whatever clients keep
// sending.
inline constexpr std::chrono::seconds kDrainTime{10};
inline constexpr std::chrono::seconds kStoreWorkTime{10};

// How the HTTP server's stop ended.
struct HttpStopped {
  tl::expected<void, std::string> served;  // success, or the server's error text
  std::size_t connections_left = 0;        // still open when its drain ended
};

// The HTTP server as the run sees it once it is bound: it answers nobody
// until serve() is called.
class HttpServing {
 public:
  virtual ~HttpServing() = default;
  // Starts accepting on the bound listener.
  virtual void serve() = 0;
  // Stops accepting, lets the open connections finish (within the server's
  // drain), waits until `jobs_deadline` at most for the pool jobs still to
  // hand a result to one of them, and says how serving ended. Blocks
  // meanwhile.
  virtual HttpStopped stop(std::chrono::steady_clock::time_point jobs_deadline) = 0;
  // After stop(): ends the server for good and lets go of what it holds of
  // the application state (its router's copy), so that the store can close.
  virtual void close() {}
};

// What ends the serving: waits for its trigger, then writes true to the flag
// and lets it go (shutdown_signal in the service).
using ShutdownTrigger = std::function<boost::asio::awaitable<void>(std::shared_ptr<ShutdownFlag>)>;

// The second half of the run, with HTTP bound but not yet serving: checks
// the RPC address first, starts the typed RPC listener (unless switched off),
// the TCP JSON-RPC listener and the orchestrator announcement (when a TCP
// address is given), serves HTTP, waits for the trigger, fires the state's
// shutdown watch, stops HTTP, joins the RPC task and then the TCP task,
// waits for the pool jobs still in flight, closes HTTP and lets go of
// `state`, waits for the store that `closing` watches (if any) to close,
// and answers the exit code: 0 after a stop ("Corvane shut down cleanly"
// when every listener, connection and pool job has ended and the store has
// closed, otherwise a warning naming what still runs), 1 when the HTTP
// server ended with an error ("Server error: {}"), 2 for an RPC address
// that is not a socket address ("rpc {}"; HTTP is closed without having
// served anyone). The typed RPC and TCP listeners draw on `memory`, the
// budget HTTP was given too (none: each makes one of its own).
//
// The stop is bounded: from the trigger on, every listener's connections
// have kDrainTime to end, and the pool jobs still in flight and the store's
// close have until kStoreWorkTime after that; what still runs then is left
// to the end of the process.
boost::asio::awaitable<int> serve_all(cli::ServerConfig config, HttpServing& http, app::AppState state,
                                      ShutdownTrigger shutdown, std::shared_ptr<net::MemoryBudget> memory = nullptr,
                                      StoreClosing closing = {});

// The end of a run asked to stop before anything served (a signal during
// the bootstrap's announcement): lets go of `state`, waits within
// kStoreWorkTime for the store that `closing` watches (if any) to close,
// and answers 0, having logged "Corvane shut down cleanly" when it closed,
// otherwise a warning that its close still runs.
boost::asio::awaitable<int> end_unserved(app::AppState state, StoreClosing closing);

}  // namespace corvane::service::server
