#pragma once

// The compact shape of a peer contract's enumeration: the variant index as a
// variable-length integer, then the variant's fields by its field table. A
// whole message is one enumeration value and nothing after it. A message that
// cannot be read fails with the reader's text followed by the type that was
// expected, for example "… (expected enum SigningRpcRequest)".

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "corvane-core/encoding/compact.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::integration::peers {

namespace enc = core::encoding;

// Names a contract enumeration: specialise with `static constexpr
// std::string_view expecting = "enum Name";`.
template <class Variant>
struct ContractName;

template <class Variant>
struct ContractCodec;

template <class... Vs>
struct ContractCodec<std::variant<Vs...>> {
  using V = std::variant<Vs...>;
  static constexpr std::uint32_t kCount = sizeof...(Vs);

  static void encode(enc::compact::Writer& w, const V& v) {
    w.varint(v.index());
    std::visit([&](const auto& x) { enc::Codec<std::decay_t<decltype(x)>>::encode(w, x); }, v);
  }
  static enc::Decoded<V> decode(enc::compact::Reader& r) {
    auto index = r.variant_index(kCount);
    if (!index) return tl::unexpected(std::move(index.error()));
    return decode_at(r, *index, std::index_sequence_for<Vs...>{});
  }

 private:
  template <std::size_t... I>
  static enc::Decoded<V> decode_at(enc::compact::Reader& r, std::uint32_t index, std::index_sequence<I...>) {
    enc::Decoded<V> out = enc::fail("variant index out of range");
    (void)((index == I && (out = decode_one<I>(r), true)) || ...);
    return out;
  }
  template <std::size_t I>
  static enc::Decoded<V> decode_one(enc::compact::Reader& r) {
    using X = std::variant_alternative_t<I, V>;
    auto x = enc::Codec<X>::decode(r);
    if (!x) return tl::unexpected(std::move(x.error()));
    return V(std::in_place_index<I>, std::move(*x));
  }
};

template <class V>
[[nodiscard]] enc::compact::Bytes encode_message(const V& message) {
  enc::compact::Bytes out;
  enc::compact::Writer w(out);
  ContractCodec<V>::encode(w, message);
  return out;
}

template <class V>
[[nodiscard]] enc::Decoded<V> decode_message(std::span<const std::uint8_t> bytes) {
  enc::compact::Reader r(bytes);
  auto value = ContractCodec<V>::decode(r);
  if (value) {
    if (auto done = r.finish(); !done) value = tl::unexpected(std::move(done.error()));
  }
  if (!value) {
    return enc::fail(value.error().message() + " (expected " + std::string(ContractName<V>::expecting) + ")");
  }
  return value;
}

}  // namespace corvane::integration::peers
