#pragma once

// What the kill test's child writes and the parent checks: record n is one
// durable commit that inserts "records"[n], sets "meta"["last"] to n and
// rewrites or removes a few entries of "scratch" (so that pages are freed
// and reused from commit to commit). Every value tells what it must hold.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/table.hpp"

namespace oskel::testing::kill {

inline constexpr TableDefinition<std::uint64_t, Bytes> RECORDS{"records"};
inline constexpr TableDefinition<std::string_view, std::uint64_t> META{"meta"};
inline constexpr TableDefinition<std::uint64_t, Bytes> SCRATCH{"scratch"};
inline constexpr std::uint64_t SCRATCH_KEYS = 48;

//! The bytes of a value that belongs to key `key` as written by commit `n`:
//! lengths from 16 bytes to a few pages, so that leaves split and overflow.
inline std::vector<std::uint8_t> value_of(std::uint64_t key, std::uint64_t n) {
  const std::size_t length = 16 + static_cast<std::size_t>((n * 7919 + key * 104729) % 9000);
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(key >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (std::size_t i = 16; i < length; ++i) out[i] = static_cast<std::uint8_t>((n * 31 + key * 17 + i) & 0xff);
  return out;
}

//! The commit that wrote `bytes` as the value of `key`, when the bytes are
//! exactly what that commit wrote; nothing for anything torn or foreign.
inline std::optional<std::uint64_t> writer_of(std::uint64_t key, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16) return std::nullopt;
  std::uint64_t stored_key = 0;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) stored_key |= std::uint64_t{bytes[i]} << (8 * i);
  for (std::size_t i = 0; i < 8; ++i) n |= std::uint64_t{bytes[8 + i]} << (8 * i);
  if (stored_key != key) return std::nullopt;
  const auto expected = value_of(key, n);
  if (!std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end())) return std::nullopt;
  return n;
}

//! The scratch keys commit `n` touches, and whether it removes them.
inline std::vector<std::uint64_t> scratch_keys_of(std::uint64_t n) {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 0; i < 3; ++i) keys.push_back((n * 5 + i * 11) % SCRATCH_KEYS);
  return keys;
}
inline bool scratch_removes(std::uint64_t n) { return n % 4 == 3; }

}  // namespace oskel::testing::kill
