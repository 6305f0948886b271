#pragma once

namespace corvane::core::text {

// Whether the code point prints: false for control, format, surrogate,
// private-use and unassigned code points (noncharacters included), for the
// line and paragraph separators and for every space character but U+0020,
// as the Unicode character database of printable_table.hpp classes them;
// true for everything else (letters, marks, numbers, punctuation, symbols).
// Anything above U+10FFFF does not print.
[[nodiscard]] bool is_printable(char32_t c) noexcept;

}  // namespace corvane::core::text
