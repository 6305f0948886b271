#pragma once

// The Unicode upper-case mapping as data, for case.cpp.
//
// upper_case_table.cpp was generated from the Unicode 14.0 character
// database: every code point c whose full upper-case mapping (UnicodeData.txt
// plus the unconditional, language-independent entries of SpecialCasing.txt)
// differs from c. Single code point results are folded into ranges that
// share one offset; results of two or three code points are listed one by
// one.

#include <array>
#include <cstdint>

namespace corvane::core::text::detail {

// Code points first, first + stride, … up to last map to code point + delta.
struct UpperRange {
  char32_t first;
  char32_t last;
  std::uint8_t stride;
  std::int32_t delta;
};

// A code point whose upper case is two or three code points (zero-padded).
struct UpperSpecial {
  char32_t code_point;
  std::array<char32_t, 3> upper;
};

// Both sorted by code point; the ranges do not overlap.
extern const std::array<UpperRange, 194> kUpperRanges;
extern const std::array<UpperSpecial, 102> kUpperSpecials;

}  // namespace corvane::core::text::detail
