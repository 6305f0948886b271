/*
 * Decodes a textual hash to its raw 32 bytes, and prints the text unchanged.
 */
#include "corvane-core/types/content_hash.hpp"

#include <cstring>

#include "corvane-core/text/hex.hpp"

namespace corvane::core::types {

std::optional<std::array<std::uint8_t, 32>> ContentHash::to_bytes32() const {
  const std::string_view text = view();
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto bytes = text::hex_decode(text.substr(colon + 1));
  // This must precede the memcpy, which reads 32 bytes regardless: 62 hex digits decode to 31
  // bytes and give nothing.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

std::ostream& operator<<(std::ostream& os, const ContentHash& h) { return os << h.str(); }

}  // namespace corvane::core::types
