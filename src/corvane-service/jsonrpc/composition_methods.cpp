/*
 * Reports whether the peers of a composition tier can be reached. Each handler passes its fixed
 * peer list to one shared coroutine, which probes the peers in turn, may add the service's own
 * store, and folds the statuses into a single healthy flag. A failed probe or count becomes a
 * status in the answer and not an error. The handlers are plain functions that hand back the
 * coroutine, so the application state they pass by reference has to outlive the awaiting of it.
 */
#include "corvane-service/jsonrpc/composition_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/transport/client_transport.hpp"

namespace corvane::service::jsonrpc {

namespace {

// Statuses are passed around as views of these constants, which last for the whole program, so
// they stay valid across every suspension.
constexpr std::string_view kOk = "ok";
constexpr std::string_view kDegraded = "degraded";
constexpr std::string_view kUnavailable = "unavailable";

// The coroutine keeps only a span over these lists while it waits, so they need static storage.
// Their order is the order of probing.
constexpr std::array<std::string_view, 2> kHalden = {"security", "discovery"};
constexpr std::array<std::string_view, 3> kVardon = {"security", "discovery", "compute"};
constexpr std::array<std::string_view, 3> kWexel = {"security", "discovery", "storage"};
constexpr std::array<std::string_view, 6> kQuorin = {"security", "discovery", "compute",
                                                     "storage",  "provenance", "ledger"};

// Probes the peers one after another (each awaited before the next starts),
// then, when asked, counts the store as "attribution".
boost::asio::awaitable<HandlerResult> tier_health(const app::AppState& state, std::string_view method,
                                                  std::string_view tier, std::span<const std::string_view> peers,
                                                  bool count_store) {
  // Kept as a list so that the log line shows the probing order; the JSON object below sorts its
  // keys.
  std::vector<std::pair<std::string_view, std::string_view>> statuses;
  // The waits add up: six peers that all use their full 3 seconds take 18 seconds before the store
  // is counted.
  for (std::string_view capability : peers) {
    std::string_view status = co_await probe_capability_status(capability);
    statuses.emplace_back(capability, status);
  }
  if (count_store) {
    const store::QueryFilter every;
    // Only the success of the count matters, the number is not used: an empty store that answers
    // is "ok".
    auto counted = co_await state.store->count(every);
    statuses.emplace_back("attribution", counted ? kOk : kDegraded);
  }

  bool healthy = true;
  nlohmann::json subsystems = nlohmann::json::object();
  std::string fields;
  for (const auto& [name, status] : statuses) {
    subsystems[std::string(name)] = status;
    // Anything but "ok" makes the tier unhealthy: security "ok" with discovery "unavailable" gives
    // false, the same as "degraded" would.
    healthy = healthy && status == kOk;
    fields += fmt::format(" {}={}", name, status);
  }
  spdlog::debug("{}{} healthy={}", method, fields, healthy);

  nlohmann::json out = nlohmann::json::object();
  out["deploy_graph"] = tier;
  out["healthy"] = healthy;
  out["subsystems"] = std::move(subsystems);
  co_return out;
}

}  // namespace

boost::asio::awaitable<std::string_view> probe_capability_status(std::string_view capability) {
  auto endpoint = transport::resolve_capability_endpoint(capability);
  // Without an endpoint no connection is tried, so an unconfigured peer costs no waiting time.
  if (!endpoint) co_return kUnavailable;
  auto probe = transport::liveness_within(std::move(*endpoint), std::chrono::seconds(3));
  const transport::ProbeResult result = co_await std::move(probe);
  // Each outcome other than Alive is reported as "degraded", so the status does not tell a slow
  // peer from a failing one.
  co_return result.outcome == transport::ProbeOutcome::Alive ? kOk : kDegraded;
}

boost::asio::awaitable<HandlerResult> handle_halden_health(const app::AppState& state, const Caller&,
                                                           nlohmann::json, net::AnswerMemory&) {
  return tier_health(state, "composition.halden_health", "halden", kHalden, false);
}

boost::asio::awaitable<HandlerResult> handle_vardon_health(const app::AppState& state, const Caller&,
                                                           nlohmann::json, net::AnswerMemory&) {
  return tier_health(state, "composition.vardon_health", "vardon", kVardon, false);
}

boost::asio::awaitable<HandlerResult> handle_wexel_health(const app::AppState& state, const Caller&,
                                                          nlohmann::json, net::AnswerMemory&) {
  return tier_health(state, "composition.wexel_health", "wexel", kWexel, false);
}

boost::asio::awaitable<HandlerResult> handle_quorin_health(const app::AppState& state, const Caller&,
                                                           nlohmann::json, net::AnswerMemory&) {
  // The one tier that also counts the store, so its answer has seven subsystems for six peers.
  return tier_health(state, "composition.quorin_health", "quorin", kQuorin, true);
}

}  // namespace corvane::service::jsonrpc
