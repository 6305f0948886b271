#include "corvane-core/text/code_point.hpp"

#include <cstdint>

#include "corvane-core/text/utf8.hpp"

namespace corvane::core::text {

std::optional<CodePoint> decode_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  std::size_t width = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    return CodePoint{b0, 1};
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < width) return std::nullopt;
  // The validator owns the rules on overlong forms, surrogates and the upper
  // bound; a sequence it accepts decodes by plain bit assembly.
  if (!is_utf8(text.substr(pos, width))) return std::nullopt;
  for (std::size_t k = 1; k < width; ++k) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(text[pos + k]) & 0x3F);
  }
  return CodePoint{cp, width};
}

std::optional<CodePoint> decode_before(std::string_view text, std::size_t end) noexcept {
  if (end == 0 || end > text.size()) return std::nullopt;
  // Back over at most three continuation bytes to the lead byte.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  auto cp = decode_at(text, start);
  if (!cp || start + cp->length != end) return std::nullopt;
  return cp;
}

}  // namespace corvane::core::text
