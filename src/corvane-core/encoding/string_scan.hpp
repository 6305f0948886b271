#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::core::encoding {

// Scanning of JSON string bodies eight bytes at a time. A "special" byte is
// one that a JSON string cannot hold unchanged: '"', '\\' or a control byte
// below 0x20. Everything else (non-ASCII included) is plain.

struct StringScan {
  // Index of the first special byte at or after `from`, or text.size().
  std::size_t special;
  // Whether a byte of 0x80 or above stands in [from, special).
  bool non_ascii;
};

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Per byte of `w`, the high bit is set for special bytes. Only the lowest
// flag is exact (a borrow may flag bytes above it), which is all a scan needs.
[[nodiscard]] inline std::uint64_t special_flags(std::uint64_t w) noexcept {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return (zero_quote | zero_backslash | control) & kHighs;
}

[[nodiscard]] inline bool is_special(unsigned char c) noexcept { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace detail

[[nodiscard]] inline StringScan scan_string(std::string_view text, std::size_t from) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  std::uint64_t highs = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t flags = detail::special_flags(w);
      if (flags != 0) {
        const std::size_t k = static_cast<std::size_t>(std::countr_zero(flags)) / 8;
        // Only the bytes before the special one count.
        const std::uint64_t before = k == 0 ? 0 : (~std::uint64_t{0} >> (64 - 8 * k));
        highs |= w & before;
        return {i + k, (highs & detail::kHighs) != 0};
      }
      highs |= w;
      i += 8;
    }
  }
  bool non_ascii = (highs & detail::kHighs) != 0;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (detail::is_special(c)) break;
    non_ascii = non_ascii || c >= 0x80;
  }
  return {i, non_ascii};
}

}  // namespace corvane::core::encoding
