#pragma once

// tl::expected<V, E> as a sum type of two alternatives tagged by index, in
// the compact shape only: 0 and the value, or 1 and the error, each by its
// own codec. It has no JSON shape.

#include <tl/expected.hpp>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::encoding {

template <class V, class E>
struct Codec<tl::expected<V, E>> {
  using T = tl::expected<V, E>;

  static std::size_t size(const T& v) { return 1 + (v ? Codec<V>::size(*v) : Codec<E>::size(v.error())); }
  static void encode(compact::Writer& w, const T& v) {
    w.varint(v ? 0 : 1);
    if (v) {
      Codec<V>::encode(w, *v);
    } else {
      Codec<E>::encode(w, v.error());
    }
  }
  static Decoded<T> decode(compact::Reader& r) {
    auto index = r.variant_index(2);
    if (!index) return tl::unexpected(std::move(index.error()));
    if (*index == 0) {
      auto v = Codec<V>::decode(r);
      if (!v) return tl::unexpected(std::move(v.error()));
      return T(tl::in_place, std::move(*v));
    }
    auto e = Codec<E>::decode(r);
    if (!e) return tl::unexpected(std::move(e.error()));
    return T(tl::unexpect, std::move(*e));
  }
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap) {
    auto index = r.variant_index(2);
    if (!index) return tl::unexpected(std::move(index.error()));
    return *index == 0 ? encoding::measure<Codec<V>>(r, heap) : encoding::measure<Codec<E>>(r, heap);
  }
};

}  // namespace corvane::core::encoding
