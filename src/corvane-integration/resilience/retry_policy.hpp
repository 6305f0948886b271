#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane-core/identity/env_lookup.hpp"

namespace corvane::integration::resilience {

// Whole milliseconds, unsigned 64-bit: every value the variables can name.
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

// How long a caller waits before each retry of a call to a peer. The wait
// doubles per attempt from `initial_delay` up to `max_delay`; no jitter.
struct RetryPolicy {
  std::uint32_t max_retries = 3;
  Millis initial_delay{100};
  Millis max_delay{5000};

  // CORVANE_RETRY_MAX, CORVANE_RETRY_INITIAL_MS and CORVANE_RETRY_MAX_MS;
  // each falls back to its default when unset, empty or not a plain decimal
  // number (an optional leading "+") that fits the field.
  [[nodiscard]] static RetryPolicy from_env();
  [[nodiscard]] static RetryPolicy from_reader(const core::identity::EnvLookup& lookup);

  // The wait before retry `attempt` (0 for the first): initial_delay *
  // 2^min(attempt, 63), capped at max_delay, in whole milliseconds.
  [[nodiscard]] Millis delay_for_attempt(std::uint32_t attempt) const;

  // delay_for_attempt as a timer takes it: a wait longer than the steady
  // clock can count is cut to the longest one it can.
  [[nodiscard]] std::chrono::steady_clock::duration timer_wait(std::uint32_t attempt) const;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// A decimal number with an optional leading "+" and nothing else, at most
// `max`; nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max);

}  // namespace corvane::integration::resilience
