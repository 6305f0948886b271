#include "corvane-service/server/run_server.hpp"

// GCC 12 reports the coroutine frames' sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive of -Wmismatched-new-delete on Asio's awaitable frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "corvane-core/identity/env_lookup.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "corvane-service/app/env_snapshot.hpp"
#include "corvane-service/bootstrap/infant_bootstrap.hpp"
#include "corvane-service/gate/method_gate.hpp"
#include "corvane-service/http/server.hpp"
#include "corvane-service/net/allocator_policy.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-service/server/log_setup.hpp"
#include "corvane-service/server/serve_all.hpp"
#include "corvane-service/server/service_router.hpp"
#include "corvane-service/server/shutdown_signal.hpp"
#include "corvane-service/server/store_caches.hpp"
#include "corvane-service/server/store_closing.hpp"

namespace corvane::service::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane";

void log(core::trace::Level level, std::string message, std::initializer_list<integration::log::Field> fields = {}) {
  integration::log::event(level, kTarget, message, fields);
}

// The service's HTTP server keeps no error of its own once it serves: accept
// errors are retried after a pause and a failing connection ends alone, so
// its stop always reports success. It holds the router, and with it a copy
// of the application state, until close().
class ServiceHttp final : public HttpServing {
 public:
  ServiceHttp(std::shared_ptr<const http::Router> router, const http::ServerOptions& options)
      : server_(std::make_unique<http::HttpServer>(std::move(router), options)) {}
  [[nodiscard]] tl::expected<std::uint16_t, std::string> bind(std::string_view address, std::uint16_t port) {
    return server_->bind(address, port);
  }
  void serve() override { server_->serve(); }
  HttpStopped stop(std::chrono::steady_clock::time_point jobs_deadline) override {
    // Shuts down first; past the deadline the server's end waits no more.
    (void)server_->wait_for_jobs(jobs_deadline);
    return HttpStopped{{}, server_->open_connections()};
  }
  void close() override { server_.reset(); }

 private:
  std::unique_ptr<http::HttpServer> server_;
};

// Where the store's work runs, whichever the store: threads of their own,
// so neither a commit waiting on fsync nor a write waiting for the
// in-memory store's queries to let go holds up a thread of a listener
// (which then could not answer even a probe). It lives as long as the
// process.
asio::any_io_executor blocking_pool() {
  static asio::thread_pool pool(std::max(16u, 4 * std::thread::hardware_concurrency()));
  return pool.get_executor();
}

// Every listener the command starts: HTTP, the newline TCP listener when
// asked for, and the typed RPC unless it is turned off.
std::vector<gate::GatedListener> gated_listeners(const cli::ServerConfig& config) {
  std::vector<gate::GatedListener> out;
  if (auto http = cli::parse_socket_addr(config.http_address)) out.push_back({"HTTP", http->ip});
  if (config.tcp_address) out.push_back({"newline TCP JSON-RPC", config.tcp_address->ip});
  if (!config.no_rpc) {
    if (auto rpc = cli::parse_socket_addr(config.rpc_address)) out.push_back({"typed RPC", rpc->ip});
  }
  return out;
}

// A permissive mode asked for by name keeps the service open to every
// caller a non-loopback listener reaches: each such listener is named.
void warn_of_open_listeners(gate::EnforcementMode mode, const std::vector<gate::GatedListener>& listeners) {
  if (mode != gate::EnforcementMode::Permissive) return;
  const auto value = core::identity::lookup_utf8(core::identity::process_env(), gate::kModeVariable);
  if (!value || value->empty()) return;
  for (const auto& listener : listeners) {
    if (gate::is_loopback_address(listener.ip)) continue;
    log(core::trace::Level::warn,
        fmt::format("method gate: permissive mode was chosen by {} while the {} listener is bound to the "
                    "non-loopback address {}: unauthenticated callers it reaches may call protected methods",
                    gate::kModeVariable, listener.name, listener.ip));
  }
}

}  // namespace

asio::awaitable<int> run_server(cli::ServerConfig config) {
  install_console_logger(parse_log_level(config.log_level));
  log(core::trace::Level::info, "Corvane starting — semantic provenance and attribution layer");
  if (config.transport_endpoint) {
    log(core::trace::Level::info, "Transport endpoint injected by launcher",
        {{"transport", config.transport_endpoint->to_string()}});
  }

  // What clients make the process hold draws on one budget, shared by
  // every listener; a malformed setting stops the start.
  const auto budget = app::snapshot_memory_budget(core::identity::process_env());
  if (!budget) {
    log(core::trace::Level::err, budget.error());
    co_return 2;
  }
  net::map_large_blocks_directly();
  net::share_few_heaps();
  auto memory = net::MemoryBudget::create(budget->bytes);
  log(core::trace::Level::info, fmt::format("memory budget for client requests and answers: {} MiB ({})",
                                            memory->limit() / net::kMiB, app::memory_budget_origin(*budget)));

  bootstrap::BootstrapConfig boot_config;
  boot_config.storage.backend = config.storage;
  boot_config.storage.path = config.storage_path;
  bootstrap::BootstrapOptions options;
  const std::vector<gate::GatedListener> listeners = gated_listeners(config);
  options.gated_listeners = listeners;
  // The persistent store's page cache, write buffer and mapped pages sit
  // beside the budget, sized by it rather than by the engine's defaults (a
  // GiB for the caches, and as much again mapped).
  const store_oskel::OskelConfig caches = budget_sized_caches(memory->limit());
  // The stop sees the persistent store's close end before it says it shut
  // down cleanly.
  StoreClosing closing;
  options.oskel_opener = [caches, closing](const std::string& path) -> store::StoreResult<std::shared_ptr<store::BraidStore>> {
    auto opened = store_oskel::open_braid_store(path, caches);
    if (!opened) return opened;
    return closing.watch(std::move(*opened));
  };
  options.blocking_pool = blocking_pool();
  options.stored_limit = memory->limit() / backend::BraidBackend::kStoredShare;
  // Until the store is open a SIGINT or SIGTERM has its default action (the
  // engine is crash-safe: a stop then loses nothing). From its open on
  // either stops the service cleanly: one during the bootstrap's
  // announcement gives the announcement up and ends the run before it
  // serves, one that comes later but before the listeners serve stops them
  // as soon as they do. Until the process ends neither ends it by signal:
  // a second one during the stop, or while the store closes after it,
  // changes nothing.
  const auto executor = co_await asio::this_coro::executor;
  std::optional<ShutdownSignals> signals;
  options.store_open = [&signals, executor] {
    signals.emplace(executor);
    return signals->first_signal();
  };
  auto booted = co_await bootstrap::infant_bootstrap_with_config(std::move(boot_config), std::move(options));
  if (!booted) {
    log(core::trace::Level::err, "Bootstrap failed: " + booted.error().to_string());
    co_return 2;
  }
  log(core::trace::Level::info, "Service initialized", {{"ambrel", booted->self.name}, {"storage", config.storage}});
  if (signals->signalled()) co_return co_await end_unserved(std::move(booted->state), closing);
  warn_of_open_listeners(booted->state.method_gate->mode(), listeners);

  auto router = std::make_shared<const http::Router>(create_router(booted->state.clone()));
  auto http_address = cli::parse_socket_addr(config.http_address);
  if (!http_address) {
    log(core::trace::Level::err, "HTTP " + http_address.error());
    co_return 2;
  }
  http::ServerOptions http_options;
  http_options.memory = memory;
  http_options.drain_timeout = kDrainTime;
  ServiceHttp serving(std::move(router), http_options);
  // Bound here, served only once serve_all has checked the rest of the
  // configuration.
  auto port = serving.bind(http_address->ip, http_address->port);
  if (!port) {
    log(core::trace::Level::err, fmt::format("Failed to bind HTTP on {}: {}", http_address->to_string(), port.error()));
    co_return 3;
  }
  cli::SocketAddr bound = *http_address;
  bound.port = *port;
  const std::string shown = bound.to_string();
  log(core::trace::Level::info, fmt::format("REST + JSON-RPC 2.0 listening on http://{}", shown));
  log(core::trace::Level::info, fmt::format("  Health: http://{}/health", shown));
  log(core::trace::Level::info, fmt::format("  JSON-RPC: POST http://{}/jsonrpc", shown));
  log(core::trace::Level::info, fmt::format("  REST API: http://{}/api/v1/", shown));
  ShutdownTrigger trigger = [&signals](std::shared_ptr<ShutdownFlag> flag) { return signals->wait(std::move(flag)); };
  co_return co_await serve_all(std::move(config), serving, std::move(booted->state), std::move(trigger),
                               std::move(memory), closing);
}

}  // namespace corvane::service::server
