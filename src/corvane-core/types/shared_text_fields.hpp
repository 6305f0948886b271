/*
 * Two adapters that lift an element codec C to an optional or a list, followed by aliases that
 * apply them to shared texts. Each handles only the framing (null or a presence tag, array
 * brackets or a count) and leaves the value itself to C. Within each adapter, the size, encode and
 * decode methods must agree on that framing, so a change to one needs the others changed too.
 */
#pragma once

// Field codecs for record members made of plain shared texts (titles, tags,
// service names): SharedText itself has no Codec, since the types built on
// it (identifiers, hashes, DIDs) each carry their own. These travel exactly
// like std::optional<std::string> and std::vector<std::string>.

#include <optional>
#include <vector>

#include "corvane-core/encoding/codec.hpp"
#include "corvane-core/types/shared_text.hpp"

namespace corvane::core::types {

// An optional value written and read with codec C.
template <class C, class T>
struct OptionalFieldCodec : encoding::WritesJson<OptionalFieldCodec<C, T>, std::optional<T>> {
  using V = std::optional<T>;
  template <encoding::JsonSink S>
  static void write(S& s, const V& v) {
    if (v) {
      encoding::write_json<C>(s, *v);
    } else {
      s.null();
    }
  }
  static encoding::Decoded<V> read(encoding::JsonSource& src) {
    // Null has to be ruled out before C runs, since C reads only a present value. The result has
    // two layers: the outer one says whether the check worked, the inner one whether a null was
    // taken.
    auto is_null = src.take_null();
    if (!is_null) return tl::unexpected(is_null.error());
    if (*is_null) return V();
    auto v = C::read(src);
    if (!v) return tl::unexpected(v.error());
    return V(std::move(*v));
  }
  // One byte for the tag is counted even when the value is absent: a value that C sizes at 6 takes
  // 7, an absent one takes 1.
  static std::size_t size(const V& v) { return v ? 1 + C::size(*v) : 1; }
  static void encode(encoding::compact::Writer& w, const V& v) {
    w.u8(v ? 1 : 0);
    if (v) C::encode(w, *v);
  }
  static encoding::Decoded<V> decode(encoding::compact::Reader& r) {
    auto present = r.option_tag();
    if (!present) return tl::unexpected(present.error());
    if (!*present) return V();
    auto v = C::decode(r);
    if (!v) return tl::unexpected(v.error());
    return V(std::move(*v));
  }
  static encoding::Decoded<void> measure(encoding::compact::Reader& r, encoding::HeapTally& heap) {
    return encoding::measure_optional<C>(r, heap);
  }
  static encoding::Decoded<void> measure_text(encoding::TextSource& src, encoding::HeapTally& heap) {
    return encoding::measure_text_optional<C>(src, heap);
  }
};

// A list written and read element by element with codec C.
template <class C, class T>
struct ListFieldCodec : encoding::WritesJson<ListFieldCodec<C, T>, std::vector<T>> {
  using V = std::vector<T>;
  template <encoding::JsonSink S>
  static void write(S& s, const V& v) {
    s.begin_array();
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The flag marks the first element, so the sink can tell where a separator belongs.
      s.element(i == 0);
      encoding::write_json<C>(s, v[i]);
    }
    s.end_array();
  }
  static encoding::Decoded<V> read(encoding::JsonSource& src) {
    if (auto ok = src.begin_array(); !ok) return tl::unexpected(ok.error());
    V out;
    while (true) {
      // An error, the end of the array and a further element are three separate outcomes; only the
      // last reaches C.
      auto more = src.next_element();
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      auto e = C::read(src);
      // A bad element fails the whole list, and those already read are dropped with it.
      if (!e) return tl::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    if (auto ok = src.end_array(); !ok) return tl::unexpected(ok.error());
    return out;
  }
  static std::size_t size(const V& v) {
    std::size_t n = encoding::compact::varint_size(v.size());
    for (const auto& e : v) n += C::size(e);
    return n;
  }
  static void encode(encoding::compact::Writer& w, const V& v) {
    // The count goes first because decode has no end marker and relies on it to know when to stop.
    w.varint(v.size());
    for (const auto& e : v) C::encode(w, e);
  }
  static encoding::Decoded<V> decode(encoding::compact::Reader& r) {
    auto count = r.count();
    if (!count) return tl::unexpected(count.error());
    V out;
    // A forged count reserves at most the reader's limit ahead of the data.
    out.reserve(encoding::compact::Reader::reserve_for(*count, sizeof(T)));
    // The loop follows the stated count, not the reserved capacity, so a list longer than the
    // reservation still decodes and grows as needed. Input that runs short ends it through the
    // element's error.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto e = C::decode(r);
      if (!e) return tl::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  }
  static encoding::Decoded<void> measure(encoding::compact::Reader& r, encoding::HeapTally& heap) {
    return encoding::measure_list<T, C, false>(r, heap);
  }
  static encoding::Decoded<void> measure_text(encoding::TextSource& src, encoding::HeapTally& heap) {
    return encoding::measure_text_list<T, C>(src, heap);
  }
};

using SharedTextField = SharedTextCodec<SharedText>;
using OptionalSharedTextField = OptionalFieldCodec<SharedTextField, SharedText>;
using SharedTextListField = ListFieldCodec<SharedTextField, SharedText>;

}  // namespace corvane::core::types
