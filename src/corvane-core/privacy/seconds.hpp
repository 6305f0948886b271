#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ostream>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::privacy {

// A length of time in whole seconds.
struct DurationSecs {
  std::uint64_t secs = 0;
  friend auto operator<=>(const DurationSecs&, const DurationSecs&) = default;
};

// A point in time as whole seconds since the Unix epoch.
struct SystemTimeSecs {
  std::uint64_t secs = 0;

  // The whole seconds since the epoch, the fraction dropped; a time point
  // before the epoch gives 0.
  [[nodiscard]] static SystemTimeSecs from(std::chrono::system_clock::time_point t) noexcept;

  friend auto operator<=>(const SystemTimeSecs&, const SystemTimeSecs&) = default;
};

// DurationSecs(n) / SystemTimeSecs(n)
std::ostream& operator<<(std::ostream& os, const DurationSecs& d);
std::ostream& operator<<(std::ostream& os, const SystemTimeSecs& t);

// Both counters travel as their bare number in both shapes. A counter is a
// single-value record that keeps its own name, and every reader hands such a
// record straight to the reader of its value: a wrong value is refused as the
// number's reader refuses it ("… expected u64"). The expecting texts "tuple
// struct DurationSecs" and "tuple struct SystemTimeSecs" would only show
// where a reader offered the record a sequence or map of its own, which none
// of the JSON text, JSON value or compact readers does.
template <class T>
struct SecondsCodec : encoding::WritesJson<SecondsCodec<T>, T> {
  using U = encoding::Codec<std::uint64_t>;
  template <encoding::JsonSink S>
  static void write(S& s, const T& v) {
    U::write(s, v.secs);
  }
  static encoding::Decoded<T> read(encoding::JsonSource& src) {
    auto n = U::read(src);
    if (!n) return tl::unexpected(n.error());
    return T{*n};
  }
  static std::size_t size(const T& v) { return U::size(v.secs); }
  static void encode(encoding::compact::Writer& w, const T& v) { U::encode(w, v.secs); }
  static encoding::Decoded<T> decode(encoding::compact::Reader& r) {
    auto n = U::decode(r);
    if (!n) return tl::unexpected(n.error());
    return T{*n};
  }
};

}  // namespace corvane::core::privacy

template <>
struct corvane::core::encoding::Codec<corvane::core::privacy::DurationSecs>
    : corvane::core::privacy::SecondsCodec<corvane::core::privacy::DurationSecs> {};
template <>
struct corvane::core::encoding::Codec<corvane::core::privacy::SystemTimeSecs>
    : corvane::core::privacy::SecondsCodec<corvane::core::privacy::SystemTimeSecs> {};
