/*
 * Holds the parts of the call templates that don't depend on the operation's type: the refusal
 * error and the log entry for a failed attempt.
 */
#include "corvane-integration/resilience/resilient_call.hpp"

#include <fmt/format.h>

#include "corvane-integration/log/event.hpp"

namespace corvane::integration::resilience {

errors::IntegrationError breaker_open(std::string_view peer) {
  return errors::IntegrationError::connection(std::string(peer), "circuit breaker open");
}

void log_failed_attempt(std::string_view peer, std::uint32_t attempt, const errors::IntegrationError& error,
                        bool will_retry) {
  // `will_retry` changes only the wording; the attempt number is logged as passed, counting from 0
  // for the first call.
  const std::string message =
      will_retry ? fmt::format("call to {} failed, retrying", peer) : fmt::format("call to {} failed", peer);
  log::event(core::trace::Level::debug, "corvane_integration::resilience", message,
             {{"attempt", std::to_string(attempt)}, {"error", error.to_string()}});
}

}  // namespace corvane::integration::resilience
