/*
 * Strips white space from both ends, one code point at a time, and returns a view into the
 * caller's bytes, so the result must not outlive them.
 */
#include "corvane-core/text/trim.hpp"

#include "corvane-core/text/code_point.hpp"

namespace corvane::core::text {

bool is_unicode_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (auto cp = decode_at(text, begin)) {
    if (!is_unicode_white_space(cp->value)) break;
    begin += cp->length;
  }
  std::size_t end = text.size();
  // If the first scan consumed the whole text, begin equals end, this loop does not run and the
  // result is empty.
  while (end > begin) {
    auto cp = decode_before(text, end);
    if (!cp || !is_unicode_white_space(cp->value)) break;
    end -= cp->length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace corvane::core::text
