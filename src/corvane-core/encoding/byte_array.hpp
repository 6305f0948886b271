#pragma once

// A fixed number of raw bytes (an identifier of N bytes), in the compact
// shape only: the bytes as they are, with no length before them.

#include <array>
#include <cstdint>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::encoding {

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  using T = std::array<std::uint8_t, N>;

  static std::size_t size(const T&) { return N; }
  static void encode(compact::Writer& w, const T& v) {
    for (auto b : v) w.u8(b);
  }
  static Decoded<T> decode(compact::Reader& r) {
    T out{};
    for (auto& b : out) {
      auto v = r.u8();
      if (!v) return tl::unexpected(std::move(v.error()));
      b = *v;
    }
    return out;
  }
};

}  // namespace corvane::core::encoding
