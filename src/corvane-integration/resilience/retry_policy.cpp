#include "corvane-integration/resilience/retry_policy.hpp"

#include <algorithm>
#include <limits>

namespace corvane::integration::resilience {

std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RetryPolicy RetryPolicy::from_env() { return from_reader(core::identity::process_env()); }

RetryPolicy RetryPolicy::from_reader(const core::identity::EnvLookup& lookup) {
  RetryPolicy p;
  auto read = [&](std::string_view name, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto value = core::identity::lookup_utf8(lookup, name);
    if (!value) return std::nullopt;
    return parse_plain_unsigned(*value, max);
  };
  if (auto v = read("CORVANE_RETRY_MAX", std::numeric_limits<std::uint32_t>::max())) {
    p.max_retries = static_cast<std::uint32_t>(*v);
  }
  // Milliseconds are kept in a signed 64-bit count; larger values (which no
  // caller could wait for anyway) are refused like any other unusable text.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  if (auto v = read("CORVANE_RETRY_INITIAL_MS", kMaxMs)) p.initial_delay = std::chrono::milliseconds(*v);
  if (auto v = read("CORVANE_RETRY_MAX_MS", kMaxMs)) p.max_delay = std::chrono::milliseconds(*v);
  return p;
}

std::chrono::milliseconds RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
  const auto initial = static_cast<unsigned __int128>(std::max<std::int64_t>(initial_delay.count(), 0));
  const unsigned shift = std::min<std::uint32_t>(attempt, 63);
  const unsigned __int128 grown = initial << shift;
  const auto cap = static_cast<unsigned __int128>(std::max<std::int64_t>(max_delay.count(), 0));
  const unsigned __int128 wait = std::min(grown, cap);
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait));
}

}  // namespace corvane::integration::resilience
