#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/cli/server_config.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/server/shutdown_flag.hpp"

namespace corvane::service::server {

// The HTTP server as the run sees it once it is bound: it answers nobody
// until serve() is called.
class HttpServing {
 public:
  virtual ~HttpServing() = default;
  // Starts accepting on the bound listener.
  virtual void serve() = 0;
  // Stops accepting, lets the open connections finish and says how serving
  // ended: success, or the server's error text.
  virtual tl::expected<void, std::string> stop() = 0;
};

// What ends the serving: waits for its trigger, then writes true to the flag
// and lets it go (shutdown_signal in the service).
using ShutdownTrigger = std::function<boost::asio::awaitable<void>(std::shared_ptr<ShutdownFlag>)>;

// The second half of the run, with HTTP bound but not yet serving: checks
// the RPC address first, starts the typed RPC listener (unless switched off),
// the TCP JSON-RPC listener and the orchestrator announcement (when a TCP
// address is given), serves HTTP, waits for the trigger, stops HTTP, joins
// the RPC task and then the TCP task, and answers the exit code: 0 after a
// clean stop ("Corvane shut down cleanly"), 1 when the HTTP server ended with
// an error ("Server error: {}"), 2 for an RPC address that is not a socket
// address ("rpc {}"; HTTP is closed without having served anyone). The
// typed RPC and TCP listeners draw on `memory`, the budget HTTP was given
// too (none: each makes one of its own).
boost::asio::awaitable<int> serve_all(cli::ServerConfig config, HttpServing& http, app::AppState state,
                                      ShutdownTrigger shutdown, std::shared_ptr<net::MemoryBudget> memory = nullptr);

}  // namespace corvane::service::server
