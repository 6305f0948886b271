#pragma once

// Codec<T> is how a type travels in both shapes. A codec writes the JSON
// shape once, to a sink (json_sink.hpp), and reads and writes the compact
// shape:
//
//   template <class S> void write(S&, const T&)  JSON, to the text writer or
//                                                the value builder
//   Decoded<T> read(JsonSource&)                 JSON text or value
//   std::size_t size(const T&)                   exact compact size
//   void encode(compact::Writer&, const T&)      compact shape
//   Decoded<T> decode(compact::Reader&)          compact shape
//   Decoded<void> measure(compact::Reader&, HeapTally&)
//                                                what decode() would allocate
//                                                and free (see below)
//   Decoded<void> measure_text(TextSource&, HeapTally&)
//                                                what read() from JSON text
//                                                would allocate and free
//
// Deriving from WritesJson<Codec, T> gives the two JSON entry points built on
// write(): write_text(JsonTextWriter&, const T&), JSON text in the order
// members are written (declaration order for records), and to_value(const
// T&), the in-memory JSON value (keys sorted). Inside a codec, a member or
// element is written with write_json<C>(sink, v).
//
// This header gives the codecs of the primitive kinds and containers;
// record.hpp builds record codecs from field tables, enum.hpp the
// enumeration codecs and variant.hpp the sum type codecs.
//
// Only the declaration of the JSON value type is seen here (json_value.hpp):
// a to_value is compiled where it is used, by a source that includes
// <nlohmann/json.hpp>; the value builder and the codecs that are not
// templates are compiled in their own sources.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>


#include "corvane-core/encoding/compact.hpp"
#include "corvane-core/encoding/heap_tally.hpp"
#include "corvane-core/encoding/json_sink.hpp"
#include "corvane-core/encoding/json_source.hpp"
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/encoding/text_source.hpp"
#include "corvane-core/memory/heap_size.hpp"

namespace corvane::core::encoding {

template <class T>
struct Codec;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// Whether codec C reads a compact value into an existing object, offering
//   Decoded<void> decode_into(compact::Reader&, T&)
// (records, texts, lists and optional values do, so a record's strings are
// read straight into its members).
template <class C, class T>
concept DecodesInPlace = requires(compact::Reader& r, T& dst) { C::decode_into(r, dst); };

// Reads a compact value into an existing object: in place where the codec
// can, otherwise through decode(), moved in.
template <class C, class T>
[[nodiscard]] Decoded<void> decode_into(compact::Reader& r, T& dst) {
  if constexpr (DecodesInPlace<C, T>) {
    return C::decode_into(r, dst);
  } else {
    auto v = C::decode(r);
    if (!v) return tl::unexpected(std::move(v.error()));
    dst = std::move(*v);
    return {};
  }
}

// What decoding one value with codec C would allocate and free, found by
// reading the compact bytes without building anything: in one pass, holding
// nothing in proportion to the input. Each block the decoder would make or
// free is told to a HeapTally in the decoder's order, so that its peak is
// the most decoding holds at once, what the decoded value keeps included.
// Every codec whose values hold heap memory, or whose decoding holds some
// for a while, counts it in its own measure(), by the sizes of heap_size.hpp
// and the capacities its decode() makes; the count is never less than what
// the decoder holds. The values of any other codec (numbers, flags,
// enumerations, fixed bytes, records of only these) own no heap memory:
// they are read and count nothing. Where the count fails, decoding fails
// too; not the other way round: a value refused once read (a settled
// record, a refused alternative) and a JSON text that does not parse are
// counted all the same.
template <class C>
[[nodiscard]] Decoded<void> measure(compact::Reader& r, HeapTally& heap) {
  if constexpr (requires { C::measure(r, heap); }) {
    return C::measure(r, heap);
  } else {
    using T = typename decltype(C::decode(r))::value_type;
    static_assert(std::is_trivially_destructible_v<T>,
                  "the codec of a value that owns heap memory counts it in its own measure()");
    auto v = C::decode(r);
    if (!v) return tl::unexpected(std::move(v.error()));
    return {};
  }
}

// The same for reading one value with codec C from JSON text (read()), from
// a counting source (TextSource::Mode::Counting), in one pass over the text
// holding a bounded scratch. What the reading source's own scratch holds is
// the caller's to add (TextSource::scratch_footprint). A measure accepts
// what the reader accepts; where it fails the reader fails too, or the text
// is one no reader takes (a value refused once read aside).
template <class C>
[[nodiscard]] Decoded<void> measure_text(TextSource& src, HeapTally& heap) {
  if constexpr (requires { C::measure_text(src, heap); }) {
    return C::measure_text(src, heap);
  } else {
    using T = typename decltype(C::read(src))::value_type;
    static_assert(std::is_trivially_destructible_v<T>,
                  "the codec of a value that owns heap memory counts it in its own measure_text()");
    auto v = C::read(src);
    if (!v) return tl::unexpected(std::move(v.error()));
    return {};
  }
}

// An optional value read with codec C.
template <class C>
[[nodiscard]] Decoded<void> measure_optional(compact::Reader& r, HeapTally& heap) {
  auto present = r.option_tag();
  if (!present) return tl::unexpected(std::move(present.error()));
  if (!*present) return {};
  return measure<C>(r, heap);
}
template <class C>
[[nodiscard]] Decoded<void> measure_text_optional(TextSource& src, HeapTally& heap) {
  auto is_null = src.take_null();
  if (!is_null) return tl::unexpected(std::move(is_null.error()));
  if (*is_null) return {};
  return measure_text<C>(src, heap);
}

// The element storage of a list as its tally sees it: a list of bits is
// counted at a byte an element, more than it holds.
template <class T>
inline constexpr std::size_t kListElement = sizeof(T);

// A std::vector<T> read element by element with codec C: the storage
// reserved ahead (compact::Reader::reserve_for), grown past it by doubling,
// and what each element holds. `InPlace`: each element is made in the list
// (its storage grown) before it is read into, rather than read whole and
// moved in.
template <class T, class C, bool InPlace>
[[nodiscard]] Decoded<void> measure_list(compact::Reader& r, HeapTally& heap) {
  static_assert(std::is_nothrow_move_constructible_v<T>, "a list that grows moves its elements");
  auto count = r.count();
  if (!count) return tl::unexpected(std::move(count.error()));
  const std::size_t reserved = compact::Reader::reserve_for(*count, sizeof(T));
  heap.add(memory::heap::vector_storage(reserved, kListElement<T>));
  GrowingList list(kListElement<T>, reserved);
  for (std::uint64_t i = 0; i < *count; ++i) {
    if constexpr (InPlace) list.push(heap);
    if (auto e = measure<C>(r, heap); !e) return e;
    if constexpr (!InPlace) list.push(heap);
  }
  return {};
}

// The same from a JSON array: each element read whole, then moved in.
template <class T, class C>
[[nodiscard]] Decoded<void> measure_text_list(TextSource& src, HeapTally& heap) {
  static_assert(std::is_nothrow_move_constructible_v<T>, "a list that grows moves its elements");
  if (auto ok = src.begin_array(); !ok) return ok;
  GrowingList list(kListElement<T>);
  while (true) {
    auto more = src.next_element();
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto e = measure_text<C>(src, heap); !e) return e;
    list.push(heap);
  }
  return src.end_array();
}

// What a value that a reader makes itself (a blank record it reads into, a
// field's default) holds, as the count of reading it back with codec C says.
// Counted once for each such value, not for each value read: unlike a
// measure, these allocate while they count. A codec with no compact shape
// (or no JSON shape) counts nothing there.
template <class C, class M>
[[nodiscard]] std::size_t compact_held(const M& v) {
  if constexpr (requires(compact::Writer& w) {
                  C::size(v);
                  C::encode(w, v);
                }) {
    compact::Bytes bytes;
    bytes.reserve(C::size(v));
    compact::Writer w(bytes);
    C::encode(w, v);
    compact::Reader r(bytes);
    HeapTally heap;
    if (!measure<C>(r, heap)) return 0;
    return heap.now();
  } else {
    return 0;
  }
}
template <class C, class M>
[[nodiscard]] std::size_t text_held(const M& v) {
  if constexpr (requires(JsonTextWriter& w) { C::write(w, v); }) {
    std::string text;
    JsonTextWriter w(text);
    C::write(w, v);
    TextSource src(text, TextSource::Mode::Counting);
    HeapTally heap;
    if (!measure_text<C>(src, heap)) return 0;
    return heap.now();
  } else {
    return 0;
  }
}

// Empties a JSON value, innermost containers first, so that none of them
// goes while it still holds elements: the value type's own destructor first
// moves every element of a container it takes apart into a list of its own,
// which a reader replacing a value (a key given twice) or dropping what it
// read up to a fault would hold beside the tree. Recursive: only for trees
// no deeper than a reader's depth limit, as every tree read is.
void release_json(nlohmann::json& value) noexcept;

// Converts the neutral buffer into an in-memory JSON value; of duplicate
// keys the last one wins.
[[nodiscard]] nlohmann::json content_to_value(const Content& c);

template <>
struct Codec<bool> : WritesJson<Codec<bool>, bool> {
  template <JsonSink S>
  static void write(S& s, bool v) {
    s.boolean(v);
  }
  static Decoded<bool> read(JsonSource& src) { return src.read_bool(); }
  static std::size_t size(bool) { return 1; }
  static void encode(compact::Writer& w, bool v) { w.boolean(v); }
  static Decoded<bool> decode(compact::Reader& r) { return r.boolean(); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8)
struct Codec<T> : WritesJson<Codec<T>, T> {
  static constexpr bool kSigned = std::is_signed_v<T>;
  static constexpr std::string_view kName = kSigned ? (sizeof(T) == 1   ? "i8"
                                                       : sizeof(T) == 2 ? "i16"
                                                       : sizeof(T) == 4 ? "i32"
                                                                        : "i64")
                                                    : (sizeof(T) == 1   ? "u8"
                                                       : sizeof(T) == 2 ? "u16"
                                                       : sizeof(T) == 4 ? "u32"
                                                                        : "u64");

  template <JsonSink S>
  static void write(S& s, T v) {
    if constexpr (kSigned) {
      s.signed_int(v);
    } else {
      s.unsigned_int(v);
    }
  }
  static Decoded<T> read(JsonSource& src) {
    if constexpr (kSigned) {
      auto v = src.read_signed(kName);
      if (!v) return tl::unexpected(v.error());
      if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        return src.fail(messages::invalid_value(messages::found_signed(*v), kName));
      }
      return static_cast<T>(*v);
    } else {
      auto v = src.read_unsigned(kName);
      if (!v) return tl::unexpected(v.error());
      if (*v > std::numeric_limits<T>::max()) {
        return src.fail(messages::invalid_value(messages::found_unsigned(*v), kName));
      }
      return static_cast<T>(*v);
    }
  }
  static std::size_t size(T v) {
    if constexpr (sizeof(T) == 1) {
      return 1;
    } else if constexpr (kSigned) {
      return compact::varint_size(compact::zigzag(v));
    } else {
      return compact::varint_size(v);
    }
  }
  static void encode(compact::Writer& w, T v) {
    if constexpr (sizeof(T) == 1) {
      w.u8(static_cast<std::uint8_t>(v));
    } else if constexpr (kSigned) {
      w.signed_varint(v);
    } else {
      w.varint(v);
    }
  }
  static Decoded<T> decode(compact::Reader& r) {
    if constexpr (sizeof(T) == 1) {
      auto b = r.u8();
      if (!b) return tl::unexpected(b.error());
      return static_cast<T>(*b);
    } else if constexpr (kSigned) {
      if constexpr (sizeof(T) == 2) return r.i16();
      if constexpr (sizeof(T) == 4) return r.i32();
      if constexpr (sizeof(T) == 8) return r.i64();
    } else {
      if constexpr (sizeof(T) == 2) return r.u16();
      if constexpr (sizeof(T) == 4) return r.u32();
      if constexpr (sizeof(T) == 8) return r.varint();
    }
  }
};

template <>
struct Codec<double> : WritesJson<Codec<double>, double> {
  template <JsonSink S>
  static void write(S& s, double v) {
    s.floating(v);
  }
  static Decoded<double> read(JsonSource& src) { return src.read_float(); }
  static std::size_t size(double) { return 8; }
  static void encode(compact::Writer& w, double v) { w.f64(v); }
  static Decoded<double> decode(compact::Reader& r) { return r.f64(); }
};

template <>
struct Codec<std::string> : WritesJson<Codec<std::string>, std::string> {
  template <JsonSink S>
  static void write(S& s, const std::string& v) {
    s.string(v);
  }
  static Decoded<std::string> read(JsonSource& src) { return src.read_string("a string"); }
  static std::size_t size(const std::string& v) { return compact::text_size(v); }
  static void encode(compact::Writer& w, const std::string& v) { w.text(v); }
  static Decoded<std::string> decode(compact::Reader& r) { return r.text(); }
  static Decoded<void> decode_into(compact::Reader& r, std::string& dst) { return r.text_into(dst); }
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap) {
    auto text = r.text_view();
    if (!text) return tl::unexpected(std::move(text.error()));
    heap.add(memory::heap::assigned_text(text->size()));
    return {};
  }
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap) {
    auto s = src.read_str("a string");
    if (!s) return tl::unexpected(std::move(s.error()));
    const std::size_t bytes = memory::heap::exact_text(s->size());
    if (src.takes_strings()) {
      src.count_taken(bytes);
    } else {
      heap.add(bytes);
    }
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> : WritesJson<Codec<std::optional<T>>, std::optional<T>> {
  using Inner = Codec<T>;
  template <JsonSink S>
  static void write(S& s, const std::optional<T>& v) {
    if (v) {
      write_json<Inner>(s, *v);
    } else {
      s.null();
    }
  }
  static Decoded<std::optional<T>> read(JsonSource& src) {
    auto is_null = src.take_null();
    if (!is_null) return tl::unexpected(is_null.error());
    if (*is_null) return std::optional<T>();
    auto v = Inner::read(src);
    if (!v) return tl::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static std::size_t size(const std::optional<T>& v) { return v ? 1 + Inner::size(*v) : 1; }
  static void encode(compact::Writer& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) Inner::encode(w, *v);
  }
  static Decoded<std::optional<T>> decode(compact::Reader& r) {
    auto present = r.option_tag();
    if (!present) return tl::unexpected(present.error());
    if (!*present) return std::optional<T>();
    auto v = Inner::decode(r);
    if (!v) return tl::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static Decoded<void> decode_into(compact::Reader& r, std::optional<T>& dst) {
    auto present = r.option_tag();
    if (!present) return tl::unexpected(std::move(present.error()));
    if (!*present) {
      dst.reset();
      return {};
    }
    if constexpr (std::is_default_constructible_v<T>) {
      return encoding::decode_into<Inner>(r, dst.emplace());
    } else {
      auto v = Inner::decode(r);
      if (!v) return tl::unexpected(std::move(v.error()));
      dst.emplace(std::move(*v));
      return {};
    }
  }
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap) { return measure_optional<Inner>(r, heap); }
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap) {
    return measure_text_optional<Inner>(src, heap);
  }
};

// A list whose elements go through the codec `Elem`: an array in JSON, a
// count and the elements in the compact shape.
template <class T, class Elem>
struct ListCodec : WritesJson<ListCodec<T, Elem>, std::vector<T>> {
  using Inner = Elem;
  template <JsonSink S>
  static void write(S& s, const std::vector<T>& v) {
    s.begin_array();
    for (std::size_t i = 0; i < v.size(); ++i) {
      s.element(i == 0);
      write_json<Inner>(s, v[i]);
    }
    s.end_array();
  }
  static Decoded<std::vector<T>> read(JsonSource& src) {
    if (auto ok = src.begin_array(); !ok) return tl::unexpected(ok.error());
    std::vector<T> out;
    while (true) {
      auto more = src.next_element();
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      auto e = Inner::read(src);
      if (!e) return tl::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    if (auto ok = src.end_array(); !ok) return tl::unexpected(ok.error());
    return out;
  }
  static std::size_t size(const std::vector<T>& v) {
    std::size_t n = compact::varint_size(v.size());
    for (const auto& e : v) n += Inner::size(e);
    return n;
  }
  static void encode(compact::Writer& w, const std::vector<T>& v) {
    w.varint(v.size());
    for (const auto& e : v) Inner::encode(w, e);
  }
  static Decoded<std::vector<T>> decode(compact::Reader& r) {
    std::vector<T> out;
    if (auto ok = decode_into(r, out); !ok) return tl::unexpected(std::move(ok.error()));
    return out;
  }
  // The count only bounds what is reserved ahead (at most 1 MiB worth); the
  // list grows as elements actually arrive. Elements whose codec reads in
  // place are read into a fresh element; the others are read whole and
  // moved in (a default element may cost work of its own, such as a fresh
  // identifier, that reading would throw away).
  static Decoded<void> decode_into(compact::Reader& r, std::vector<T>& out) {
    auto count = r.count();
    if (!count) return tl::unexpected(std::move(count.error()));
    out.clear();
    out.reserve(compact::Reader::reserve_for(*count, sizeof(T)));
    for (std::uint64_t i = 0; i < *count; ++i) {
      if constexpr (kInPlace) {
        if (auto ok = encoding::decode_into<Inner>(r, out.emplace_back()); !ok) return ok;
      } else {
        auto e = Inner::decode(r);
        if (!e) return tl::unexpected(std::move(e.error()));
        out.push_back(std::move(*e));
      }
    }
    return {};
  }
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap) {
    return measure_list<T, Inner, kInPlace>(r, heap);
  }
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap) { return measure_text_list<T, Inner>(src, heap); }

 private:
  static constexpr bool kInPlace =
      std::is_default_constructible_v<T> && !std::is_same_v<T, bool> && DecodesInPlace<Inner, T>;
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<T, Codec<T>> {};

// Maps with text keys, ordered or hashed: an object in JSON whose members
// come out in byte order of their keys, a count and key/value pairs in the
// map's own iteration order in the compact shape. Of a key read twice the
// last value is kept.
template <class Map>
struct TextKeyMapCodec : WritesJson<TextKeyMapCodec<Map>, Map> {
  using Inner = Codec<typename Map::mapped_type>;
  static constexpr bool kSorted = requires { typename Map::key_compare; };

  template <JsonSink S>
  static void write(S& s, const Map& m) {
    s.begin_object();
    bool first = true;
    auto member = [&](const typename Map::value_type& e) {
      s.member(e.first, first);
      first = false;
      write_json<Inner>(s, e.second);
    };
    if constexpr (kSorted) {
      for (const auto& e : m) member(e);
    } else {
      std::vector<const typename Map::value_type*> entries;
      entries.reserve(m.size());
      for (const auto& e : m) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* e : entries) member(*e);
    }
    s.end_object();
  }
  static Decoded<Map> read(JsonSource& src) {
    if (auto ok = src.begin_object(); !ok) return tl::unexpected(ok.error());
    Map out;
    while (true) {
      auto key = src.next_key();
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      std::string k(**key);
      auto v = Inner::read(src);
      if (!v) return tl::unexpected(v.error());
      put(out, std::move(k), std::move(*v));
    }
    return out;
  }
  // Of a key read twice the later value is kept; an earlier free-form value
  // is emptied first (release_json).
  static void put(Map& out, std::string&& key, typename Map::mapped_type&& value) {
    if constexpr (std::is_same_v<typename Map::mapped_type, nlohmann::json>) {
      auto [at, added] = out.try_emplace(std::move(key));
      if (!added) release_json(at->second);
      at->second = std::move(value);
    } else {
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
  static std::size_t size(const Map& m) {
    std::size_t n = compact::varint_size(m.size());
    for (const auto& [k, v] : m) n += compact::text_size(k) + Inner::size(v);
    return n;
  }
  static void encode(compact::Writer& w, const Map& m) {
    w.varint(m.size());
    for (const auto& [k, v] : m) {
      w.text(k);
      Inner::encode(w, v);
    }
  }
  static Decoded<Map> decode(compact::Reader& r) {
    Map out;
    if (auto ok = decode_into(r, out); !ok) return tl::unexpected(std::move(ok.error()));
    return out;
  }
  static Decoded<void> decode_into(compact::Reader& r, Map& out) {
    auto count = r.count();
    if (!count) return tl::unexpected(std::move(count.error()));
    out.clear();
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto k = r.text();
      if (!k) return tl::unexpected(std::move(k.error()));
      auto v = Inner::decode(r);
      if (!v) return tl::unexpected(std::move(v.error()));
      put(out, std::move(*k), std::move(*v));
    }
    return {};
  }
  // A node for each entry (a key read twice is counted twice) with its key,
  // and the bucket array of a hashed map as it grows.
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap) {
    auto count = r.count();
    if (!count) return tl::unexpected(std::move(count.error()));
    Entries entries;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto k = r.text_view();
      if (!k) return tl::unexpected(std::move(k.error()));
      heap.add(memory::heap::assigned_text(k->size()));
      if (auto v = encoding::measure<Inner>(r, heap); !v) return v;
      entries.insert(heap);
    }
    entries.settle(heap);
    return {};
  }
  // The same from a JSON object; its keys are copied at their length.
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap) {
    if (auto ok = src.begin_object(); !ok) return ok;
    Entries entries;
    while (true) {
      auto key = src.next_key();
      if (!key) return tl::unexpected(std::move(key.error()));
      if (!*key) break;
      heap.add(memory::heap::exact_text((*key)->size()));
      if (auto v = encoding::measure_text<Inner>(src, heap); !v) return v;
      entries.insert(heap);
    }
    entries.settle(heap);
    return {};
  }

 private:
  // The nodes (and a hashed map's buckets) as entries are inserted.
  struct Entries {
    GrowingHashTable hashed{memory::heap::kHashNode<typename Map::value_type>};
    void insert(HeapTally& heap) {
      if constexpr (kSorted) {
        heap.add(memory::heap::kTreeNode<typename Map::value_type>);
      } else {
        hashed.insert(heap);
      }
    }
    void settle(HeapTally& heap) {
      if constexpr (!kSorted) hashed.settle(heap);
    }
  };
};

template <class V>
struct Codec<std::map<std::string, V>> : TextKeyMapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : TextKeyMapCodec<std::unordered_map<std::string, V>> {};

// A free-form JSON value. It describes itself, so the compact shape can
// carry it only as text (see JsonTextMapCodec); read from the compact shape
// on its own it is refused.
template <>
struct Codec<nlohmann::json> : WritesJson<Codec<nlohmann::json>, nlohmann::json> {
  template <JsonSink S>
  static void write(S& s, const nlohmann::json& v) {
    s.value(v);
  }
  static Decoded<nlohmann::json> read(JsonSource& src);
  static std::size_t size(const nlohmann::json& v);
  static void encode(compact::Writer& w, const nlohmann::json& v);
  static Decoded<nlohmann::json> decode(compact::Reader& r);
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap);
  // The tree as it is built (measure_json).
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap);
};

// A free-form JSON value behind a shared count, as the value it holds;
// reading makes its shared block once the value is whole. Compiled once in
// codec.cpp.
template <>
struct Codec<SharedJson> : WritesJson<Codec<SharedJson>, SharedJson> {
  template <JsonSink S>
  static void write(S& s, const SharedJson& v) {
    s.value(v.value());
  }
  static Decoded<SharedJson> read(JsonSource& src);
  static std::size_t size(const SharedJson& v);
  static void encode(compact::Writer& w, const SharedJson& v);
  static Decoded<SharedJson> decode(compact::Reader& r);
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap);
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap);
};

// Free-form JSON values by key, read and written as the standard map of them
// (TextKeyMapCodec); compiled once in codec.cpp.
template <>
struct Codec<JsonMap> : WritesJson<Codec<JsonMap>, JsonMap> {
  static void write(JsonTextWriter& w, const JsonMap& m);
  static void write(JsonValueBuilder& b, const JsonMap& m);
  static Decoded<JsonMap> read(JsonSource& src);
  static std::size_t size(const JsonMap& m);
  static void encode(compact::Writer& w, const JsonMap& m);
  static Decoded<JsonMap> decode(compact::Reader& r);
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap);
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap);
};

// A map from keys to free-form JSON values whose compact shape maps each key
// to the JSON text of its value; the compact reader parses each text back.
struct JsonTextMapCodec : WritesJson<JsonTextMapCodec, JsonMap> {
  using Map = JsonMap;
  template <JsonSink S>
  static void write(S& s, const Map& m) {
    Codec<JsonMap>::write(s, m);
  }
  static Decoded<Map> read(JsonSource& src);
  static std::size_t size(const Map& m);
  static void encode(compact::Writer& w, const Map& m);
  static Decoded<Map> decode(compact::Reader& r);
  // Each value counts what parsing its text holds, the parser's scratch
  // included (measure_json).
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap);
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap);
};

}  // namespace corvane::core::encoding
