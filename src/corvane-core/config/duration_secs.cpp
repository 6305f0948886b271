/*
 * Parses a duration by stripping the unit and a sign, then gathering digits with an overflow check
 * before each step.
 */
#include "corvane-core/config/duration_secs.hpp"

#include <limits>

namespace corvane::core::config::duration_secs {

tl::expected<Duration, std::string> parse(std::string_view text) {
  while (!text.empty() && text.back() == 's') text.remove_suffix(1);
  // Reached by "" and by "s" alone.
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // Only one sign is dropped, so "++5" fails at the second.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  // Digits are taken left to right and the first fault met is the answer.
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return tl::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap: 1844674407370955161 may
    // still take a final 5, but not a 6.
    if (value > (kMax - d) / 10) return tl::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + d;
  }
  return Duration(value);
}

}  // namespace corvane::core::config::duration_secs
