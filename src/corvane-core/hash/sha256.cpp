/*
 * Hashes bytes with OpenSSL's one-shot SHA-256 and wraps the digest, written as prefixed hex text,
 * in a ContentHash.
 */
#include "corvane-core/hash/sha256.hpp"

#include <openssl/sha.h>

#include "corvane-core/hash/hex.hpp"

namespace corvane::core::hash {

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
  // Left uninitialised because SHA256 fills all 32 bytes, for empty input too.
  std::array<std::uint8_t, 32> digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string digest_text(const std::array<std::uint8_t, 32>& digest) { return "sha256:" + hex_encode(digest); }

types::ContentHash sha256(std::span<const std::uint8_t> bytes) {
  return types::ContentHash(digest_text(sha256_digest(bytes)));
}

}  // namespace corvane::core::hash
