/*
 * Describes the service from built-in constants and the application state; neither method awaits
 * anything or returns an error. The first uses constants alone, while the second also reads the
 * method table, the gate and the self-knowledge, which may be missing.
 */
#include "corvane-service/jsonrpc/identity_methods.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>

#include "corvane-core/version.hpp"
#include "corvane-query/time_text.hpp"
#include "corvane-service/app/app_state.hpp"
#include "corvane-service/jsonrpc/registry.hpp"

namespace corvane::service::jsonrpc {

boost::asio::awaitable<HandlerResult> handle_identity_get(const app::AppState&, const Caller&, nlohmann::json, net::AnswerMemory&) {
  nlohmann::json out = nlohmann::json::object();
  out["ambrel"] = core::kServiceName;
  out["domain"] = "attribution";
  out["version"] = core::kServiceVersion;
  co_return out;
}

boost::asio::awaitable<HandlerResult> handle_lifecycle_status(const app::AppState& state, const Caller&,
                                                              nlohmann::json, net::AnswerMemory&) {
  nlohmann::json out = nlohmann::json::object();
  const auto& self = state.self_knowledge;
  out["ambrel"] = self ? self->name : std::string(core::kServiceName);
  // Both counts are the size of the same method table, so they are equal in every answer.
  out["capabilities_count"] = kMethods.size();
  out["gate_mode"] = gate::mode_name(state.method_gate->mode());
  out["method_count"] = kMethods.size();
  // Without self-knowledge this member is left out, while "uptime_secs" is still sent as 0; a
  // missing start time tells that case from a service just started.
  if (self) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(self->started_at.time_since_epoch()).count();
    // The timestamp takes unsigned nanoseconds, so a start before the clock's epoch is held at 0;
    // -1 would otherwise wrap to 18446744073709551615.
    out["started_at"] = query::rfc3339_text(core::types::Timestamp(since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch)));
  }
  out["status"] = "running";
  out["store_backend"] = state.backend_name;
  std::uint64_t uptime = 0;
  if (self) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(self->uptime()).count();
    // Whole seconds only: 90.7 s is sent as 90, and a negative uptime as 0.
    uptime = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
  out["uptime_secs"] = uptime;
  out["version"] = core::kServiceVersion;
  co_return out;
}

}  // namespace corvane::service::jsonrpc
