#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvane-core/types/content_hash.hpp"

namespace corvane::core::hash {

// The raw SHA-256 digest of the bytes.
[[nodiscard]] std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);

// The content hash of the bytes: "sha256:" and the digest's 64 lower-case
// hex digits.
[[nodiscard]] types::ContentHash sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline types::ContentHash sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// "sha256:" and the hex digits of an already computed digest.
[[nodiscard]] std::string digest_text(const std::array<std::uint8_t, 32>& digest);

}  // namespace corvane::core::hash
