#pragma once

#include <string_view>

namespace corvane::core::text {

// Whether `cp` has the Unicode White_Space property: the ASCII blanks and
// controls U+0009–U+000D and U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_unicode_white_space(char32_t cp) noexcept;

// `text` without its leading and trailing Unicode white space. Bytes that
// are not well-formed UTF-8 count as non-white and stay.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace corvane::core::text
