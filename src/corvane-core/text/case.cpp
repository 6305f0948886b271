/*
 * Upper-cases UTF-8 text and compares texts without regard to ASCII case. to_upper handles ASCII
 * bytes directly and passes each longer decoded code point to append_upper, which tries the
 * special mappings, then the ranges, and otherwise keeps the code point. Both tables are searched
 * by bisection, so they must stay sorted in ascending order.
 */
#include "corvane-core/text/case.hpp"

#include <algorithm>

#include "corvane-core/text/code_point.hpp"
#include "corvane-core/text/upper_case_table.hpp"
#include "corvane-core/text/utf8.hpp"

namespace corvane::core::text {

namespace {

void append_upper(std::string& out, char32_t cp) {
  using detail::kUpperRanges;
  using detail::kUpperSpecials;
  // Specials come first because one code point can map to several, which a range's single delta
  // cannot express.
  const auto special = std::lower_bound(kUpperSpecials.begin(), kUpperSpecials.end(), cp,
                                        [](const detail::UpperSpecial& s, char32_t c) { return s.code_point < c; });
  if (special != kUpperSpecials.end() && special->code_point == cp) {
    for (char32_t u : special->upper) {
      // Zero marks an unused slot, so shorter mappings append only their real code points.
      if (u != 0) append_utf8(out, u);
    }
    return;
  }
  // The last range that starts at or before cp.
  const auto after = std::upper_bound(kUpperRanges.begin(), kUpperRanges.end(), cp,
                                      [](char32_t c, const detail::UpperRange& r) { return c < r.first; });
  if (after != kUpperRanges.begin()) {
    const auto& r = *(after - 1);
    // The stride selects every n-th code point: with first 0x101 and stride 2, 0x103 matches but
    // 0x102 does not and stays unchanged.
    if (cp <= r.last && (cp - r.first) % r.stride == 0) {
      // Done in signed arithmetic because a delta can be negative: 0x103 with delta -1 gives
      // 0x102.
      append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta));
      return;
    }
  }
  append_utf8(out, cp);
}

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      ++i;
      continue;
    }
    auto cp = decode_at(text, i);
    // Copies one undecodable byte and retries at the next, so a broken sequence cannot swallow
    // valid text after it.
    if (!cp) {
      out.push_back(c);
      ++i;
      continue;
    }
    append_upper(out, cp->value);
    i += cp->length;
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Folding ASCII letters never changes a length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace corvane::core::text
