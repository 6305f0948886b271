/*
 * Answers the health endpoints from one store probe and, for the detailed answer, from probes of
 * four peers. A store that cannot count ends a health request with 503 before any peer is
 * contacted; otherwise the shared base record is filled, given a status and written as JSON.
 * Readiness uses the same store probe but sends only a status code, and liveness touches no state
 * at all.
 */
#include "corvane-service/http/health_routes.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <string>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/types/timestamp.hpp"
#include "corvane-core/version.hpp"
#include "corvane-query/time_text.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/transport/client_transport.hpp"

namespace corvane::service::http {

namespace {

std::optional<std::uint64_t> uptime_secs(const app::AppState& state) {
  if (!state.self_knowledge) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(state.self_knowledge->uptime()).count();
  // A negative reading becomes 0; the cast alone would turn -1 into 18446744073709551615.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The store part, or none when the store cannot count.
boost::asio::awaitable<std::optional<StoreStatus>> probe_store(const app::AppState& state) {
  auto counted = co_await state.store->stored_count();
  if (!counted) co_return std::nullopt;
  co_return StoreStatus{true, *counted, state.backend_name};
}

// Leaves status empty and integrations absent; the caller must set the status before the record is
// written.
HealthResponse base_response(const app::AppState& state, StoreStatus store) {
  HealthResponse r;
  r.version = std::string(core::kServiceVersion);
  r.service = std::string(core::kServiceName);
  r.uptime_secs = uptime_secs(state);
  r.store = std::move(store);
  return r;
}

Response json_body(const HealthResponse& r) { return Response::json(200, core::encoding::to_json_text(r)); }

// The shared pointer is held by value in the coroutine frame, so the state outlives each
// suspension and the reference given to probe_store stays valid.
boost::asio::awaitable<Response> health(std::shared_ptr<const app::AppState> state) {
  auto store = co_await probe_store(*state);
  if (!store) co_return Response::empty(503);
  HealthResponse r = base_response(*state, std::move(*store));
  r.status = "healthy";
  co_return json_body(r);
}

boost::asio::awaitable<Response> health_detailed(std::shared_ptr<const app::AppState> state) {
  auto store = co_await probe_store(*state);
  if (!store) co_return Response::empty(503);
  HealthResponse r = base_response(*state, std::move(*store));

  // The four probes run together; each is bounded on its own.
  using namespace boost::asio::experimental::awaitable_operators;
  // Calling these only creates the coroutines; they start when awaited below. Each keeps just a
  // view of its name, which is fine here because string literals live for the whole program.
  auto signing = probe_integration("security");
  auto anchoring = probe_integration("provenance");
  auto discovery = probe_integration("discovery");
  auto compute = probe_integration("compute");
  // The && operator starts all four and waits until each has finished, so the total wait follows
  // the slowest probe rather than the sum. Awaitables can only be moved, and the results come back
  // as one tuple in operand order, which the indices below rely on.
  auto all = std::move(signing) && std::move(anchoring) && std::move(discovery) && std::move(compute);
  auto statuses = co_await std::move(all);

  IntegrationStatus integrations;
  integrations.signing = std::move(std::get<0>(statuses));
  integrations.anchoring = std::move(std::get<1>(statuses));
  integrations.discovery = std::move(std::get<2>(statuses));
  integrations.compute = std::move(std::get<3>(statuses));
  r.integrations = std::move(integrations);
  // The store is known to be available here, since the failing case returned above. A degraded
  // result is still sent with HTTP 200; only the status text differs.
  r.status = std::string(determine_status(true, r.integrations));
  co_return json_body(r);
}

boost::asio::awaitable<Response> readiness(std::shared_ptr<const app::AppState> state) {
  auto store = co_await probe_store(*state);
  co_return Response::empty(store ? 200 : 503);
}

// Says only that the process can run a handler, so it stays 200 while the store is down.
boost::asio::awaitable<Response> liveness() { co_return Response::empty(200); }

}  // namespace

std::string_view determine_status(bool store_available, const std::optional<IntegrationStatus>& integrations) noexcept {
  if (!store_available) return "unhealthy";
  if (!integrations) return "healthy";
  // Pointers let the loop visit the optionals without copying them.
  for (const auto* member : {&integrations->signing, &integrations->session_events, &integrations->anchoring,
                             &integrations->discovery, &integrations->compute}) {
    // An absent peer does not count against the instance, and one unreachable peer is enough: four
    // connected and one timed out gives "degraded".
    if (*member && !(*member)->connected && (*member)->error) return "degraded";
  }
  return "healthy";
}

// Failures are reported in the returned record's error member, which determine_status reads;
// connected stays false unless the probe succeeds.
boost::asio::awaitable<AmbrelStatus> probe_integration(std::string_view capability) {
  AmbrelStatus status;
  auto endpoint = transport::resolve_capability_endpoint(capability);
  if (!endpoint) {
    status.error = fmt::format("{}: no endpoint discoverable", capability);
    co_return status;
  }
  // Taken before the endpoint is moved into the probe, so a timeout or failure still reports which
  // address was tried.
  status.address = endpoint->to_string();
  auto probe = transport::liveness_within(std::move(*endpoint), std::chrono::seconds(3));
  transport::ProbeResult result = co_await std::move(probe);
  switch (result.outcome) {
    case transport::ProbeOutcome::Alive:
      status.connected = true;
      // The clock is read after the probe has answered, so this is the time of the answer and not
      // of the request.
      status.last_seen = query::rfc3339_text(core::types::Timestamp(core::types::current_timestamp_nanos()));
      break;
    case transport::ProbeOutcome::Elapsed:
      status.error = "liveness probe timed out";
      break;
    case transport::ProbeOutcome::Failed:
      // The fallback text keeps error set even when the probe gives no detail; without it a failed
      // peer would count as healthy.
      status.error = result.error ? result.error->to_string() : std::string("liveness probe failed");
      break;
  }
  co_return status;
}

// Each handler that needs the state captures its own shared pointer, so the routes keep the state
// alive as long as they exist.
Router health_routes(std::shared_ptr<const app::AppState> state) {
  Router r;
  r.route(Method::Get, "/health", [state](Request&, Captures&) { return health(state); });
  r.route(Method::Get, "/health/detailed", [state](Request&, Captures&) { return health_detailed(state); });
  r.route(Method::Get, "/live", [](Request&, Captures&) { return liveness(); });
  r.route(Method::Get, "/ready", [state](Request&, Captures&) { return readiness(state); });
  return r;
}

}  // namespace corvane::service::http
