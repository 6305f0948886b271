#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace corvane::integration::resilience {

enum class BreakerState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

// "Closed", "Open" or "HalfOpen".
[[nodiscard]] std::string_view breaker_state_name(BreakerState s);

// Stops calls to a peer after `threshold` failures until `cooldown` has
// passed since the last one, then lets calls through (half open) until the
// next success closes it or the next failure opens it again.
//
// Thread safety: every operation may be called from any thread without a
// lock. The state, the count and the last-failure time are separate atomics,
// so a transition is not one atomic step: two callers that find the cool-down
// elapsed at the same moment may both move the breaker to half open and both
// be let through.
class CircuitBreaker {
 public:
  // Milliseconds since the Unix epoch; replaceable in tests.
  using Clock = std::function<std::uint64_t()>;

  CircuitBreaker(std::uint64_t threshold, std::chrono::nanoseconds cooldown);
  CircuitBreaker(std::uint64_t threshold, std::chrono::nanoseconds cooldown, Clock clock);

  [[nodiscard]] bool allow_request();
  void record_failure();
  void record_success();
  void reset() { record_success(); }

  [[nodiscard]] bool is_open() const { return state() == BreakerState::Open; }
  [[nodiscard]] std::uint64_t failure_count() const { return failure_count_.load(std::memory_order_acquire); }
  [[nodiscard]] BreakerState state() const;
  [[nodiscard]] std::uint64_t last_failure_epoch_ms() const {
    return last_failure_epoch_ms_.load(std::memory_order_acquire);
  }

  // CircuitBreaker { state: Open, failure_count: 3, last_failure_epoch_ms: 17, threshold: 3, cooldown: 30s }
  [[nodiscard]] std::string debug_string() const;

  // The wall clock in whole milliseconds since the epoch; 0 before it.
  [[nodiscard]] static std::uint64_t now_epoch_ms();

 private:
  std::atomic<std::uint8_t> state_{0};
  std::atomic<std::uint64_t> failure_count_{0};
  std::atomic<std::uint64_t> last_failure_epoch_ms_{0};
  const std::uint64_t threshold_;
  const std::chrono::nanoseconds cooldown_;
  Clock clock_;
};

std::ostream& operator<<(std::ostream& os, const CircuitBreaker& b);

}  // namespace corvane::integration::resilience
