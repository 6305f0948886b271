#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::core::text {

// One code point read from UTF-8 text and the number of bytes it took.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// Decodes the well-formed UTF-8 sequence that starts at `pos`. Returns
// nothing when `pos` is at the end or the bytes there are not a well-formed
// sequence (overlong, surrogate, above U+10FFFF, cut short); callers that
// walk text of unknown origin then step over a single byte.
[[nodiscard]] std::optional<CodePoint> decode_at(std::string_view text, std::size_t pos) noexcept;

// Decodes the well-formed UTF-8 sequence that ends just before `end`, or
// nothing when there is none.
[[nodiscard]] std::optional<CodePoint> decode_before(std::string_view text, std::size_t end) noexcept;

}  // namespace corvane::core::text
