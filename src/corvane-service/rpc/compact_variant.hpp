#pragma once

// Compact-only codecs of the typed RPC's enumerations: the variant index as
// a variable-length integer, then the variant's value by its own codec. The
// RPC's messages only ever travel in the compact shape, so these codecs
// offer size, encode and decode alone.

#include <cstdint>
#include <utility>
#include <variant>

#include "corvane-core/encoding/codec.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::service::rpc {

namespace enc = core::encoding;

// One alternative of an enumeration whose variants may carry the same type
// (the response enumeration): the variant's position is part of its type.
template <std::size_t I, class T>
struct Tagged {
  static constexpr std::size_t kIndex = I;
  T value;
};

template <class Variant>
struct CompactVariantCodec;

template <class... Vs>
struct CompactVariantCodec<std::variant<Vs...>> {
  using V = std::variant<Vs...>;
  static constexpr std::uint32_t kCount = sizeof...(Vs);

  static std::size_t size(const V& v) {
    return std::visit([&](const auto& x) { return enc::compact::varint_size(v.index()) + codec_of(x).size(x); }, v);
  }
  static void encode(enc::compact::Writer& w, const V& v) {
    w.varint(v.index());
    std::visit([&](const auto& x) { codec_of(x).encode(w, x); }, v);
  }
  static enc::Decoded<V> decode(enc::compact::Reader& r) {
    auto index = r.variant_index(kCount);
    if (!index) return tl::unexpected(std::move(index.error()));
    return decode_at(r, *index, std::index_sequence_for<Vs...>{});
  }

 private:
  template <class X>
  struct CodecRef {
    static std::size_t size(const X& x) { return enc::Codec<X>::size(x); }
    static void encode(enc::compact::Writer& w, const X& x) { enc::Codec<X>::encode(w, x); }
  };
  template <class X>
  static CodecRef<X> codec_of(const X&) {
    return {};
  }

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

}  // namespace corvane::service::rpc

template <std::size_t I, class T>
struct corvane::core::encoding::Codec<corvane::service::rpc::Tagged<I, T>> {
  using X = corvane::service::rpc::Tagged<I, T>;
  static std::size_t size(const X& x) { return Codec<T>::size(x.value); }
  static void encode(compact::Writer& w, const X& x) { Codec<T>::encode(w, x.value); }
  static Decoded<X> decode(compact::Reader& r) {
    auto v = Codec<T>::decode(r);
    if (!v) return tl::unexpected(std::move(v.error()));
    return X{std::move(*v)};
  }
};
