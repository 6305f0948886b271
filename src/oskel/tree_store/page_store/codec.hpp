#pragma once

// The only place that knows the byte order of the file: every fixed-width
// number is stored least-significant byte first. Readers take a span and never
// look past its end; a short input gives no value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace oskel::tree_store::page_store {

__extension__ typedef unsigned __int128 u128;

inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
//! Low 64 bits first.
inline void put_u128(std::uint8_t* p, u128 v) {
  put_u64(p, static_cast<std::uint64_t>(v));
  put_u64(p + 8, static_cast<std::uint64_t>(v >> 64));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline u128 get_u128(const std::uint8_t* p) { return (static_cast<u128>(get_u64(p + 8)) << 64) | get_u64(p); }

inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto at = out.size();
  out.resize(at + 4);
  put_u32(out.data() + at, v);
}
inline void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const auto at = out.size();
  out.resize(at + 8);
  put_u64(out.data() + at, v);
}

//! Bounds-checked reads at absolute offsets of a span.
inline std::optional<std::uint32_t> read_u32(std::span<const std::uint8_t> in, std::size_t at) {
  if (at > in.size() || in.size() - at < 4) return std::nullopt;
  return get_u32(in.data() + at);
}
inline std::optional<std::uint64_t> read_u64(std::span<const std::uint8_t> in, std::size_t at) {
  if (at > in.size() || in.size() - at < 8) return std::nullopt;
  return get_u64(in.data() + at);
}

}  // namespace oskel::tree_store::page_store
