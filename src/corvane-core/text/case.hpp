#pragma once

#include <string>
#include <string_view>

namespace corvane::core::text {

// The text upper-cased by the full Unicode upper-case mapping, independent of
// any locale: letters change ("ß" becomes "SS"), every other code point stays
// as it is. Bytes that are not well-formed UTF-8 are copied unchanged.
[[nodiscard]] std::string to_upper(std::string_view text);

// Whether the two texts are equal when ASCII letters compare without regard
// to case; every other byte compares exactly.
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace corvane::core::text
