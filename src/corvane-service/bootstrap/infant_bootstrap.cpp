/*
 * Runs start-up as nested coroutines: the two public entry points wrap run_bootstrap in trace
 * spans, and run_bootstrap calls the synchronous establish before it awaits announce_capabilities.
 * Only establish produces a BootstrapError; a failed or abandoned announcement is just logged. The
 * announcement borrows the SelfKnowledge inside the Bootstrapped value, so that value has to stay
 * in run_bootstrap's frame until the announcement is over.
 */
#include "corvane-service/bootstrap/infant_bootstrap.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "corvane-core/text/trim.hpp"
#include "corvane-core/trace/task_executor.hpp"
#include "corvane-core/text/utf8.hpp"
#include "corvane-integration/discovery/discovery_backend.hpp"
#include "corvane-integration/log/event.hpp"
#include "corvane-integration/net/timeout.hpp"

namespace corvane::service::bootstrap {

namespace {

constexpr std::string_view kTarget = "corvane_service::bootstrap";
// Records about choosing the store go out under this second target, so they can be told apart from
// the bootstrap's phases.
constexpr std::string_view kFactoryTarget = "corvane_service::factory";

void log(core::trace::Level level, std::string_view message,
         std::initializer_list<integration::log::Field> fields = {}) {
  integration::log::event(level, kTarget, message, fields);
}

// Keeps only the display text of the store's error. The result is already an unexpected value, so
// establish can return it as it is.
tl::unexpected<BootstrapError> storage_error(const store::StoreError& e) {
  return tl::unexpected(BootstrapError{BootstrapError::Kind::StorageInitialization, e.to_string()});
}

}  // namespace

std::string BootstrapError::to_string() const {
  switch (kind) {
    case Kind::SelfKnowledge: return "Self-knowledge error: " + text;
    case Kind::StorageInitialization: return "Storage initialization error: " + text;
    // Leaves the switch for the return below it, which gives the function a result on every path.
    // With no default case, compilers that check enum switches can still point out a new kind.
    case Kind::CapabilityDiscovery: break;
  }
  return "Capability discovery error: " + text;
}

std::string capabilities_debug(const std::vector<core::identity::Capability>& capabilities) {
  std::string out = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    // The separator goes before each element but the first, so an empty list gives "[]".
    if (i > 0) out += ", ";
    out += capabilities[i].debug_string();
  }
  return out + "]";
}

// With port 9850, no variable and a file holding "web1" and a newline, the result is "web1:9850".
// The file is a parameter, so the lookup does not depend on the machine's own host name.
std::optional<std::string> advertise_address_with(std::uint16_t port, const core::identity::EnvLookup& lookup,
                                                  const std::string& hostname_file) {
  // Port 0 asks the system to pick a port; it is not one a peer could connect to, so there is
  // nothing to advertise.
  if (port == 0) return std::nullopt;
  std::string host;
  if (auto v = core::identity::lookup_utf8(lookup, "AMBREL_ADVERTISE_ADDRESS")) {
    host = *v;
  } else {
    std::ifstream in(hostname_file, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened leaves the text empty, which ends in the "localhost" fallback
    // like an empty or blank file.
    if (in) content << in.rdbuf();
    const std::string text = content.str();
    // Content that is not UTF-8 is dropped whole, leaving the host empty for the fallback below.
    if (core::text::is_utf8(text)) host = std::string(core::text::trim_white_space(text));
    if (host.empty()) host = "localhost";
  }
  return fmt::format("{}:{}", host, port);
}

std::optional<std::string> advertise_address(std::uint16_t port) {
  return advertise_address_with(port, core::identity::process_env(), "/etc/hostname");
}

// `self` is held by reference across the awaits, so the caller must keep it alive until this
// coroutine has ended.
boost::asio::awaitable<void> announce_capabilities(const core::identity::SelfKnowledge& self,
                                                   integration::discovery::RegistrySettings registry) {
  if (self.capabilities.empty()) {
    log(core::trace::Level::debug, "No capabilities to announce — standalone mode");
    co_return;
  }
  const auto backend = std::make_shared<const integration::discovery::DiscoveryBackend>(
      co_await integration::discovery::create_discovery_with_reader(core::identity::process_env(), registry));
  integration::discovery::DiscoveredAmbrel record;
  record.id = self.instance_id;
  record.name = self.name;
  record.capabilities = self.capabilities;
  // Either address is nullopt when its port is 0; the record is announced all the same.
  record.rpc_address = advertise_address(self.rpc_port);
  record.rest_address = advertise_address(self.rest_port);
  record.last_seen = std::chrono::system_clock::now();
  record.healthy = true;
  auto announced = co_await backend->announce(std::move(record));
  if (announced) {
    log(core::trace::Level::info, "Announced capabilities to discovery service",
        {{"capabilities", capabilities_debug(self.capabilities)}});
  } else {
    log(core::trace::Level::debug, "Discovery service unreachable — continuing in standalone mode",
        {{"error", announced.error().to_string()}});
  }
}

namespace {

// Every step up to the announcement; none of them waits.
tl::expected<Bootstrapped, BootstrapError> establish(const BootstrapConfig& config,
                                                     const core::identity::EnvLookup& lookup,
                                                     const BootstrapOptions& options,
                                                     const boost::asio::any_io_executor& pool) {
  log(core::trace::Level::info, "Infant Bootstrap: Starting with explicit configuration");
  log(core::trace::Level::debug, "Phase 1: Establishing self-knowledge");
  auto self = core::identity::SelfKnowledge::from_reader(lookup);
  // Self-knowledge comes first because the agent's identity, the state and the announcement are
  // all built from it. A failure here returns before any store is opened.
  if (!self) return tl::unexpected(BootstrapError{BootstrapError::Kind::SelfKnowledge, self.error().to_string()});
  log(core::trace::Level::info, "Self-knowledge established",
      {{"ambrel_name", self->name},
       {"instance_id", self->instance_id},
       {"capabilities", capabilities_debug(self->capabilities)}});

  log(core::trace::Level::debug, "Phase 2: Initializing storage from explicit config");
  // The comparison below is exact: "" becomes "memory", while "Memory" is rejected as unknown.
  const std::string name = config.storage.backend.empty() ? "memory" : config.storage.backend;
  integration::log::event(core::trace::Level::info, kFactoryTarget, "Initializing storage backend from config",
                          {{"backend", name}});
  // Empty until a branch fills it: both accepted names emplace a store and every other path
  // returns, so the dereferences further down have a value.
  std::optional<backend::BraidBackend> store;
  std::string backend_name;
  if (name == "oskel") {
    auto opened = app::BraidStoreFactory::create_oskel_from_config(config.storage, options.oskel_opener, pool);
    if (!opened) return storage_error(opened.error());
    store.emplace(std::move(*opened));
    backend_name = "oskel";
  } else if (name == "memory") {
    integration::log::event(core::trace::Level::info, kFactoryTarget, "Using in-memory storage backend");
    // Gets the option itself rather than `pool`, so an absent blocking pool stays absent here
    // instead of turning into the bootstrap's executor.
    store.emplace(backend::BraidBackend::memory(options.blocking_pool));
    backend_name = "memory";
  } else {
    return storage_error(store::StoreError{
        store::StoreError::Kind::Internal,
        fmt::format("Unknown storage backend: '{}'. Valid options: {}", config.storage.backend, "memory, oskel")});
  }
  // Has to happen before the store is moved into a pointer to const below, after which it can no
  // longer be changed through the state.
  if (options.stored_limit) store->set_stored_limit(*options.stored_limit);
  log(core::trace::Level::info, "Storage backend initialized", {{"backend", backend_name}});

  log(core::trace::Level::debug, "Phase 3: Establishing default agent identity");
  core::agents::Did agent(fmt::format("did:ambrel:{}", self->instance_id));

  log(core::trace::Level::debug, "Phase 4: Creating application state");
  app::AppOptions app_options;
  app_options.env = lookup;
  app_options.gated_listeners = options.gated_listeners;
  // The agent and the self-knowledge are passed without a move because the Bootstrapped value
  // below still needs both.
  auto state = app::AppState::with_self_knowledge(std::make_shared<const backend::BraidBackend>(std::move(*store)),
                                                  agent, *self, backend_name, app_options);
  return Bootstrapped{std::move(*self), std::move(state), std::move(agent)};
}

// The parameters are taken by value: an awaitable does not start until it is awaited, and by then
// a caller's temporaries could be gone.
boost::asio::awaitable<tl::expected<Bootstrapped, BootstrapError>> run_bootstrap(BootstrapConfig config,
                                                                              core::identity::EnvLookup lookup,
                                                                              BootstrapOptions options) {
  boost::asio::any_io_executor pool = co_await boost::asio::this_coro::executor;
  if (options.blocking_pool) pool = *options.blocking_pool;
  auto booted = establish(config, lookup, options, pool);
  // After a failure neither the announcement nor store_open runs, and the error goes back to the
  // caller unchanged.
  if (booted) {
    // Named before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    auto announcing = announce_capabilities(booted->self, options.registry);
    if (options.store_open) {
      // Called only now, when establish has succeeded, so the callback can count on an open store.
      auto stopping = options.store_open();
      auto raced = integration::net::race(std::move(announcing), std::move(stopping));
      const auto announced = co_await std::move(raced);
      // An empty result means that the stop completed first. The bootstrap still succeeds and
      // hands over its state; acting on the stop is left to the caller.
      if (!announced) {
        log(core::trace::Level::info, "Capability announcement given up: the service is stopping");
      }
    } else {
      co_await std::move(announcing);
    }
    log(core::trace::Level::info, "Infant Bootstrap complete",
        {{"ambrel_name", booted->self.name}, {"default_agent", booted->agent.str()}});
  }
  co_return booted;
}

core::trace::Span bootstrap_span(std::string_view name) {
  return core::trace::Span::open(core::trace::Level::info, kTarget, name);
}

}  // namespace

// Every record of the bootstrap, and of what it calls, carries its spans.
boost::asio::awaitable<tl::expected<Bootstrapped, BootstrapError>> infant_bootstrap_with_config_and_reader(
    BootstrapConfig config, core::identity::EnvLookup lookup, BootstrapOptions options) {
  // Creating the body runs none of it: Asio's awaitables start suspended, so its first record is
  // written only when the traced wrapper is awaited, inside the span.
  auto body = run_bootstrap(std::move(config), std::move(lookup), std::move(options));
  auto traced = core::trace::in_span(bootstrap_span("infant_bootstrap_with_config_and_reader"), std::move(body));
  co_return co_await std::move(traced);
}

boost::asio::awaitable<tl::expected<Bootstrapped, BootstrapError>> infant_bootstrap_with_config(
    BootstrapConfig config, BootstrapOptions options) {
  // Goes through the other entry point, so a run started here is inside two nested spans, this one
  // outermost.
  auto body = infant_bootstrap_with_config_and_reader(std::move(config), core::identity::process_env(),
                                                      std::move(options));
  auto traced = core::trace::in_span(bootstrap_span("infant_bootstrap_with_config"), std::move(body));
  co_return co_await std::move(traced);
}

}  // namespace corvane::service::bootstrap
