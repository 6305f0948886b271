/*
 * Decides whether calls to a peer may go out, from the failures and successes reported back.
 * Callers ask allow_request first and then report the outcome with record_failure or
 * record_success; with no report a half-open breaker stays half open. Opening depends on the
 * failure count, and leaving the open state depends on the time of the last failure.
 */
#include "corvane-integration/resilience/circuit_breaker.hpp"

#include <fmt/format.h>

#include "corvane-integration/resilience/duration_text.hpp"

namespace corvane::integration::resilience {

std::string_view breaker_state_name(BreakerState s) {
  switch (s) {
    case BreakerState::Open: return "Open";
    case BreakerState::HalfOpen: return "HalfOpen";
    case BreakerState::Closed: break;
  }
  return "Closed";
}

// A clock set before 1970 gives a negative count, which would become a huge number when cast to
// unsigned.
std::uint64_t CircuitBreaker::now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CircuitBreaker::CircuitBreaker(std::uint64_t threshold, std::chrono::nanoseconds cooldown)
    : CircuitBreaker(threshold, cooldown, &CircuitBreaker::now_epoch_ms) {}

CircuitBreaker::CircuitBreaker(std::uint64_t threshold, std::chrono::nanoseconds cooldown, Clock clock)
    : threshold_(threshold), cooldown_(cooldown), clock_(std::move(clock)) {}

BreakerState CircuitBreaker::state() const {
  switch (state_.load(std::memory_order_acquire)) {
    case 1: return BreakerState::Open;
    case 2: return BreakerState::HalfOpen;
    default: return BreakerState::Closed;
  }
}

// Only the open state refuses. With a cool-down of 30s and a last failure at 1000, a call at 30999
// is refused and one at 31000 passes.
bool CircuitBreaker::allow_request() {
  if (state() != BreakerState::Open) return true;
  const std::uint64_t now = clock_();
  const std::uint64_t last = last_failure_epoch_ms_.load(std::memory_order_acquire);
  // A wall clock set back behind the last failure counts as no time elapsed instead of wrapping
  // around.
  const std::uint64_t elapsed_ms = now > last ? now - last : 0;
  // Compared in nanoseconds without overflow: an elapsed time beyond what a
  // nanosecond count holds is longer than any cool-down.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
  // The range test must come first, since the comparison converts milliseconds to nanoseconds.
  if (elapsed_ms <= kMaxMs &&
      std::chrono::milliseconds(static_cast<std::int64_t>(elapsed_ms)) < cooldown_) {
    return false;
  }
  state_.store(static_cast<std::uint8_t>(BreakerState::HalfOpen), std::memory_order_release);
  return true;
}

// With a threshold of 3 the third failure opens the breaker. The count survives the move to half
// open, so one more failure there is enough to reopen it.
void CircuitBreaker::record_failure() {
  const std::uint64_t count = failure_count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Stored before the state: a caller that sees Open then also sees this failure's time, not an
  // older one that would let it through early.
  last_failure_epoch_ms_.store(clock_(), std::memory_order_release);
  if (count >= threshold_) state_.store(static_cast<std::uint8_t>(BreakerState::Open), std::memory_order_release);
}

// Clearing the count means only failures without a success in between add up to the threshold. The
// last failure time is kept.
void CircuitBreaker::record_success() {
  failure_count_.store(0, std::memory_order_release);
  state_.store(static_cast<std::uint8_t>(BreakerState::Closed), std::memory_order_release);
}

// Each value is loaded separately, so under concurrent calls the text may mix two moments.
std::string CircuitBreaker::debug_string() const {
  return fmt::format(
      "CircuitBreaker {{ state: {}, failure_count: {}, last_failure_epoch_ms: {}, threshold: {}, cooldown: {} }}",
      breaker_state_name(state()), failure_count(), last_failure_epoch_ms(), threshold_, duration_text(cooldown_));
}

std::ostream& operator<<(std::ostream& os, const CircuitBreaker& b) { return os << b.debug_string(); }

}  // namespace corvane::integration::resilience
