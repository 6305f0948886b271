#pragma once

#include <compare>
#include <cstdint>
#include <ostream>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::types {

// Nanoseconds since 1970-01-01T00:00:00 UTC; 0 also stands for a clock that
// reads earlier than the epoch.
struct Timestamp {
  std::uint64_t nanos = 0;

  constexpr Timestamp() = default;
  constexpr explicit Timestamp(std::uint64_t n) : nanos(n) {}
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

std::ostream& operator<<(std::ostream& os, Timestamp t);

// The system clock (UTC) as nanoseconds since the epoch; 0 before the epoch.
[[nodiscard]] std::uint64_t current_timestamp_nanos();

}  // namespace corvane::core::types

template <>
struct corvane::core::encoding::Codec<corvane::core::types::Timestamp>
    : WritesJson<Codec<corvane::core::types::Timestamp>, corvane::core::types::Timestamp> {
  using T = corvane::core::types::Timestamp;
  using U = Codec<std::uint64_t>;
  template <JsonSink S>
  static void write(S& s, T v) {
    U::write(s, v.nanos);
  }
  static Decoded<T> read(JsonSource& src) {
    auto v = U::read(src);
    if (!v) return tl::unexpected(v.error());
    return T(*v);
  }
  static std::size_t size(T v) { return U::size(v.nanos); }
  static void encode(compact::Writer& w, T v) { U::encode(w, v.nanos); }
  static Decoded<T> decode(compact::Reader& r) {
    auto v = U::decode(r);
    if (!v) return tl::unexpected(v.error());
    return T(*v);
  }
};
