#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::hash {

// Base64 of RFC 4648.

// Standard alphabet ('+', '/') with '=' padding to a multiple of four.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// URL-safe alphabet ('-', '_'), no padding.
[[nodiscard]] std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);

// Standard alphabet, canonical form only: the length is a multiple of four,
// padding is present where needed and only at the end, no white space or
// other characters, and the unused low bits of the last character are zero.
// Anything else gives nothing.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

}  // namespace corvane::core::hash
