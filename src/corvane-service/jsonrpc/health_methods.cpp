/*
 * Answers the health methods from the application state. Two of them ask the store for its count:
 * one turns a failure into an error, the other into a false flag. The third reads no state at all.
 */
#include "corvane-service/jsonrpc/health_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>

#include "corvane-core/version.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/params.hpp"

namespace corvane::service::jsonrpc {

namespace {

// Gives 0 when the state has no self-knowledge. The cast drops the fraction, so 1.9 s gives 1, and
// a negative count becomes 0 because converting it to unsigned would wrap to a huge number.
std::uint64_t uptime_secs(const app::AppState& state) {
  if (!state.self_knowledge) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(state.self_knowledge->uptime()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

boost::asio::awaitable<HandlerResult> handle_health(const app::AppState& state, const Caller&, nlohmann::json, net::AnswerMemory&) {
  auto counted = co_await state.store->stored_count();
  // Returning here keeps the fixed "healthy" and "ok" below true: they are reached only after the
  // store has counted.
  if (!counted) co_return tl::unexpected(internal(counted.error()));
  nlohmann::json out = nlohmann::json::object();
  out["ambrel"] = state.self_knowledge ? state.self_knowledge->name : std::string(core::kServiceName);
  out["braid_count"] = *counted;
  out["status"] = "healthy";
  out["store_status"] = "ok";
  out["uptime_secs"] = uptime_secs(state);
  out["version"] = core::kServiceVersion;
  co_return out;
}

boost::asio::awaitable<HandlerResult> handle_liveness(const app::AppState&, const Caller&, nlohmann::json, net::AnswerMemory&) {
  co_return nlohmann::json{{"alive", true}};
}

boost::asio::awaitable<HandlerResult> handle_readiness(const app::AppState& state, const Caller&, nlohmann::json, net::AnswerMemory&) {
  auto counted = co_await state.store->stored_count();
  // Tests whether a count came back, not its value: an empty store counting 0 is still ready.
  co_return nlohmann::json{{"ready", counted.has_value()}};
}

}  // namespace corvane::service::jsonrpc
