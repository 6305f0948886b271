#pragma once

#include <chrono>
#include <cstdint>

#include "corvane-integration/resilience/retry_policy.hpp"

namespace corvane::integration::peers {

// Time limits and policies of a client of one peer.
struct PeerSettings {
  // Opening the connection.
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(5);
  // Every call's deadline, taken when the call is made.
  std::chrono::steady_clock::duration call_deadline = std::chrono::seconds(10);
  // Retries of a call that did not reach the peer or got no answer.
  resilience::RetryPolicy retry = resilience::RetryPolicy::from_env();
  // Failures in a row after which calls are refused, and for how long.
  std::uint64_t breaker_threshold = 5;
  std::chrono::nanoseconds breaker_cooldown = std::chrono::seconds(30);
};

}  // namespace corvane::integration::peers
