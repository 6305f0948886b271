#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core::text {

// Where a byte sequence stops being UTF-8. `valid_up_to` is the length of the
// longest valid prefix; `error_len` is the length of the invalid sequence that
// follows it, or empty when the input simply ends inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  [[nodiscard]] std::string to_string() const;
};

// Checks that `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Returns the first fault, or nothing when valid.
[[nodiscard]] std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;

[[nodiscard]] inline bool is_utf8(std::string_view bytes) noexcept {
  return !validate_utf8(bytes).has_value();
}

// Appends the UTF-8 encoding of `code_point` (which must be a scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace corvane::core::text
