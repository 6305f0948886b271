/*
 * Tests the retry policy, the circuit breaker and the duration text the breaker uses in its debug
 * output. Nothing here sleeps or reads the real environment: policies are built from an in-memory
 * variable table, and breakers take their time from a local variable the test moves by hand. The
 * breaker tests are sequences in which each step relies on the state and clock left by the one
 * before, so their lines can't be reordered.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "corvane-integration/resilience/circuit_breaker.hpp"
#include "corvane-integration/resilience/duration_text.hpp"
#include "corvane-integration/resilience/retry_policy.hpp"

namespace corvane::integration::resilience {
namespace {

using namespace std::chrono_literals;

core::identity::EnvLookup table(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after table() returns. A missing name gives
  // nullopt, which differs from a variable set to an empty string.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RetryPolicy, ReadsPlainNumbersAndFallsBackOnAnythingElse) {
  struct Case {
    std::string value;
    std::uint32_t expected;
  };
  // One leading plus and leading zeros are accepted; spaces, other signs, hex and exponents are
  // not. 4294967295 is the largest 32-bit value, and one more falls back to the default of 3
  // instead of wrapping to 0.
  const Case cases[] = {
      {"+7", 7}, {"7", 7}, {"007", 7}, {"4294967295", 4294967295u},
      {"-1", 3}, {" 7", 3}, {"7 ", 3}, {"4294967296", 3}, {"", 3}, {"+", 3}, {"0x10", 3}, {"1e2", 3},
  };
  for (const auto& c : cases) {
    const auto p = RetryPolicy::from_reader(table({{"CORVANE_RETRY_MAX", c.value}}));
    EXPECT_EQ(p.max_retries, c.expected) << "'" << c.value << "'";
  }
  EXPECT_EQ(RetryPolicy::from_reader(table({})), RetryPolicy{});
  const auto p = RetryPolicy::from_reader(table({{"CORVANE_RETRY_INITIAL_MS", "250"}, {"CORVANE_RETRY_MAX_MS", "+900"}}));
  EXPECT_EQ(p.initial_delay, 250ms);
  EXPECT_EQ(p.max_delay, 900ms);
}

// Delays above the signed 64-bit range fell back to their defaults; every
// unsigned 64-bit count of milliseconds is read, and a timer is never handed
// a wait that wraps around.
TEST(RetryPolicy, ReadsDelaysOverTheWholeUnsigned64BitRange) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> ms;  // nothing: the default
  };
  // The rows sit on both sides of the two limits: the signed maximum and one above it are read as
  // they stand, while one above the unsigned maximum gives the default.
  const Case cases[] = {
      {"9223372036854775807", 9223372036854775807ull},
      {"9223372036854775808", 9223372036854775808ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"+18446744073709551615", 18446744073709551615ull},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto p = RetryPolicy::from_reader(table({{"CORVANE_RETRY_INITIAL_MS", c.value}, {"CORVANE_RETRY_MAX_MS", c.value}}));
    EXPECT_EQ(p.initial_delay, c.ms ? Millis(*c.ms) : RetryPolicy{}.initial_delay);
    EXPECT_EQ(p.max_delay, c.ms ? Millis(*c.ms) : RetryPolicy{}.max_delay);
  }
  const RetryPolicy largest{3, Millis(std::numeric_limits<std::uint64_t>::max()),
                            Millis(std::numeric_limits<std::uint64_t>::max())};
  for (std::uint32_t a : {0u, 1u, 63u, 1000u}) {
    EXPECT_EQ(largest.delay_for_attempt(a), largest.max_delay) << a;
    // Only a lower bound of about a hundred years is required, so timer_wait may shorten the
    // delay. A wait that had wrapped to a negative or small value would fail here.
    EXPECT_GT(largest.timer_wait(a), std::chrono::hours(24 * 365 * 100)) << a;
  }
  EXPECT_EQ(RetryPolicy{}.timer_wait(2), 400ms);
}

TEST(RetryPolicy, DoublesPerAttemptUpToTheMaximum) {
  const RetryPolicy defaults;
  // Attempts count from 0 and the delay is 100 ms times 2 to the power of the attempt. Attempt 5
  // gives 3200 ms; attempt 6 would give 6400 ms and is held at the 5000 ms maximum.
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
  for (std::uint32_t a = 0; a < std::size(expected); ++a) EXPECT_EQ(defaults.delay_for_attempt(a), expected[a]) << a;
  EXPECT_EQ(defaults.delay_for_attempt(1000), 5000ms);
  EXPECT_EQ(defaults.delay_for_attempt(63), 5000ms);

  const auto zero = RetryPolicy::from_reader(table({{"CORVANE_RETRY_INITIAL_MS", "0"}}));
  // Zero stays zero however often it is doubled, even for attempt numbers far beyond the width of
  // a 64-bit integer.
  for (std::uint32_t a : {0u, 1u, 63u, 4000000000u}) EXPECT_EQ(zero.delay_for_attempt(a), 0ms);

  // With the initial delay above the maximum, the maximum wins from attempt 0 on.
  const RetryPolicy inverted{3, 100ms, 50ms};
  for (std::uint32_t a : {0u, 1u, 70u}) EXPECT_EQ(inverted.delay_for_attempt(a), 50ms);

  // Huge delays multiply without overflow and stay capped.
  const RetryPolicy huge{3, std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max()),
                         std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max())};
  EXPECT_EQ(huge.delay_for_attempt(63), huge.max_delay);
}

TEST(CircuitBreaker, OpensAtTheThresholdAndHalfOpensAfterTheCooldown) {
  std::uint64_t now = 1000;
  // The clock is captured by reference, so assigning to now moves the breaker's time. The values
  // are milliseconds.
  CircuitBreaker b(3, 30s, [&] { return now; });
  EXPECT_TRUE(b.allow_request());
  b.record_failure();
  b.record_failure();
  EXPECT_FALSE(b.is_open());
  EXPECT_TRUE(b.allow_request());
  // The third failure reaches the threshold, and its time, 1017, is the one the cooldown is
  // measured from, not that of the earlier failures at 1000.
  now = 1017;
  b.record_failure();
  EXPECT_TRUE(b.is_open());
  EXPECT_EQ(b.failure_count(), 3u);
  EXPECT_EQ(b.debug_string(),
            "CircuitBreaker { state: Open, failure_count: 3, last_failure_epoch_ms: 1017, threshold: 3, cooldown: 30s }");

  now = 1017 + 29'999;
  EXPECT_FALSE(b.allow_request());
  EXPECT_TRUE(b.is_open());
  // The limit is inclusive: 29,999 ms after the failure is still refused, exactly 30,000 ms is let
  // through.
  now = 1017 + 30'000;
  EXPECT_TRUE(b.allow_request());
  EXPECT_EQ(b.state(), BreakerState::HalfOpen);
  EXPECT_TRUE(b.allow_request());  // half open lets every call through

  // The count goes from 3 to 4, already past the threshold of 3, so a single failure while half
  // open is enough to open the breaker again.
  b.record_failure();  // the count was never reset
  EXPECT_TRUE(b.is_open());
  now += 30'000;
  EXPECT_TRUE(b.allow_request());
  b.record_success();
  EXPECT_EQ(b.state(), BreakerState::Closed);
  EXPECT_EQ(b.failure_count(), 0u);
}

TEST(CircuitBreaker, LowThresholdsOpenOnTheFirstFailureAndAClockBehindCountsAsNoTime) {
  // A threshold of 0 behaves like 1: the breaker does not start out open for good, and reset()
  // closes it again.
  for (std::uint64_t threshold : {0u, 1u}) {
    std::uint64_t now = 500;
    CircuitBreaker b(threshold, 1s, [&] { return now; });
    b.record_failure();
    EXPECT_TRUE(b.is_open()) << threshold;
    now = 100;  // the clock went back: elapsed time 0
    // Unsigned 100 minus 500 would wrap to a huge elapsed time and end the cooldown at once, so
    // the refusal shows that the subtraction is guarded.
    EXPECT_FALSE(b.allow_request());
    b.reset();
    EXPECT_FALSE(b.is_open());
  }
}

TEST(DurationText, WritesTheLargestUnitWithItsFraction) {
  EXPECT_EQ(duration_text(5s), "5s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  // Zeros inside the fraction are kept, as one microsecond over a second shows, while trailing
  // ones are dropped: 1500 ms is "1.5s", not "1.500s".
  EXPECT_EQ(duration_text(1000001us), "1.000001s");
  EXPECT_EQ(duration_text(7us), "7µs");
  EXPECT_EQ(duration_text(0ns), "0ns");
}

}  // namespace
}  // namespace corvane::integration::resilience
