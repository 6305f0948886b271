/*
 * Reads the retry settings from the environment and computes the wait before each retry. The wait
 * is first worked out in unsigned milliseconds, then cut to what the steady clock's duration can
 * hold.
 */
#include "corvane-integration/resilience/retry_policy.hpp"

#include <algorithm>
#include <limits>

namespace corvane::integration::resilience {

std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max) {
  // Drops one sign only: "+5" gives 5, while "+" and "++5" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value can't overflow. With max 4294967295 and value
    // 429496729, digit 5 passes and digit 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RetryPolicy RetryPolicy::from_env() { return from_reader(core::identity::process_env()); }

RetryPolicy RetryPolicy::from_reader(const core::identity::EnvLookup& lookup) {
  RetryPolicy p;
  // An empty result leaves the field's default in place, so one unusable variable doesn't affect
  // the others.
  auto read = [&](std::string_view name, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto value = core::identity::lookup_utf8(lookup, name);
    if (!value) return std::nullopt;
    return parse_plain_unsigned(*value, max);
  };
  if (auto v = read("CORVANE_RETRY_MAX", std::numeric_limits<std::uint32_t>::max())) {
    p.max_retries = static_cast<std::uint32_t>(*v);
  }
  constexpr auto kMaxMs = std::numeric_limits<std::uint64_t>::max();
  if (auto v = read("CORVANE_RETRY_INITIAL_MS", kMaxMs)) p.initial_delay = Millis(*v);
  if (auto v = read("CORVANE_RETRY_MAX_MS", kMaxMs)) p.max_delay = Millis(*v);
  return p;
}

Millis RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
  // initial < 2^64 and shift <= 63, so the product fits 128 bits.
  const auto initial = static_cast<unsigned __int128>(initial_delay.count());
  const unsigned shift = std::min<std::uint32_t>(attempt, 63);
  // With the defaults, attempt 5 waits 100 * 32 = 3200 ms, and attempt 6 would wait 6400 and is
  // cut to 5000.
  const unsigned __int128 wait = std::min(initial << shift, static_cast<unsigned __int128>(max_delay.count()));
  return Millis(static_cast<std::uint64_t>(wait));
}

std::chrono::steady_clock::duration RetryPolicy::timer_wait(std::uint32_t attempt) const {
  using Wait = std::chrono::steady_clock::duration;
  constexpr auto kLongest = std::chrono::duration_cast<Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(Wait::max()));
  const Millis wait = delay_for_attempt(attempt);
  // Compared while still unsigned; the signed cast below would otherwise turn very large waits
  // negative.
  if (wait >= kLongest) return std::chrono::duration_cast<Wait>(std::chrono::duration_cast<std::chrono::milliseconds>(Wait::max()));
  return std::chrono::duration_cast<Wait>(std::chrono::milliseconds(static_cast<std::int64_t>(wait.count())));
}

}  // namespace corvane::integration::resilience
