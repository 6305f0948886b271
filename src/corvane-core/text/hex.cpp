/*
 * Turns bytes into hex text and back. Both decoders share one path: the strict one checks the
 * length and then reads two digits at a time, while the lenient one calls it and drops the reason
 * for a failure.
 */
#include "corvane-core/text/hex.hpp"

#include <fmt/format.h>

namespace corvane::core::text {

std::string HexDecodeError::to_string() const {
  if (kind == Kind::OddLength) return fmt::format("odd length hex string (length: {})", value);
  return fmt::format("invalid hex character at byte offset {}", value);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

namespace {
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

tl::expected<std::vector<std::uint8_t>, HexDecodeError> hex_decode_strict(std::string_view text) {
  // An even length keeps text[i + 1] in range in the loop. This check comes first, so "xyz"
  // reports length 3 and not a bad character.
  if (text.size() % 2 != 0) return tl::unexpected(HexDecodeError{HexDecodeError::Kind::OddLength, text.size()});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return tl::unexpected(HexDecodeError{HexDecodeError::Kind::InvalidCharacter, i});
    // For "4f", hi is 4 and lo is 15, giving 64 | 15 = 79.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  auto r = hex_decode_strict(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace corvane::core::text
