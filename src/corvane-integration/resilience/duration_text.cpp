/*
 * Turns a nanosecond count into short text by choosing the unit and splitting the count into whole
 * units and a remainder, using integers only so no digit is lost to rounding.
 */
#include "corvane-integration/resilience/duration_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace corvane::integration::resilience {
namespace {

// `whole` units and a fraction of `frac` parts in `scale`, trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, std::uint64_t scale, std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    std::string digits;
    // Takes digits from the highest place down, keeping leading zeros: 50'000'000 in a scale of
    // 1'000'000'000 yields 0, 5 and zeros, hence ".05".
    for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
      digits.push_back(static_cast<char>('0' + (frac / s) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out.append(".").append(digits);
  }
  out.append(unit);
  return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  // Negative durations print as "0ns".
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace corvane::integration::resilience
