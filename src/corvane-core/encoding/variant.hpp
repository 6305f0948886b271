#pragma once

// Sum types described by a declaration. A sum type T gets its codec by
// specialising Variant<T>:
//
//   template <> struct Variant<UsageExtent> {
//     static constexpr std::string_view name = "UsageExtent";   // in messages
//     static constexpr auto& names = UsageExtent::kNames;       // by index
//     static constexpr auto alternatives =
//         std::make_tuple(unit(), fields<Partial>(), fields<Bytes>(), fields<Subset>());
//     // Optional members:
//     //   static constexpr Tagging tagging = Tagging::Internal;  // External by default
//     //   static constexpr std::string_view tag = "type";        // Internal only
//     //   static constexpr Surplus surplus = Surplus::First;     // see Surplus
//   };
//
// followed by `extern template struct VariantCodec<UsageExtent>;` in the same
// header and `template struct VariantCodec<UsageExtent>;` in one source file
// that includes variant_codec.hpp, where the codec is compiled once. The
// field tables of the payloads are declared in the header too: the count of
// what a decoded value would hold (measure) is compiled where it is asked
// for, and reads the payloads by them.
//
// Alternative number i is the compact shape's variant index, has the name
// names[i] and the shape alternatives[i]:
// - unit(): no data. Written as its name (externally tagged) or as the tag
//   alone (internally tagged).
// - fields<P>(): a struct variant whose fields are the field table of P.
// - newtype<P>(): a single value read and written by Codec<P>.
// - newtype<&A::member>(): the same, for a value held in the member of the
//   alternative A.
//
// Where T holds a std::variant (as `value` or `value()`), alternative i is
// the variant's alternative i, and P (or A) must be exactly that type; T is
// built from the alternative by T(a) or T{a}. A type that keeps a kind enum
// instead gives the hooks
//   static std::size_t index(const T&);    // the alternative's number
//   static T make_unit(std::size_t index);  // a unit alternative
//   static const P& payload(const T&);      // the data of its one data alternative
// An alternative may be refused once read, and built by hand:
//   static std::string refuse(const P&);    // the message, empty when accepted
//   static T make(P&&);
// The reader rules of each tagging are those of enum.hpp.
//
// A sum type that only ever travels in the compact shape declares
//   static constexpr Tagging tagging = Tagging::Index;
// and gets size, encode and decode alone; its alternatives need no JSON
// codec. T may also be a std::variant itself (alternative i is then built
// in place at index i, so alternatives may share a type).

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane-core/encoding/content_measure.hpp"
#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::encoding {

template <class T>
struct Variant;

enum class Tagging : std::uint8_t {
  External,  // "Name" or {"Name": data}
  Internal,  // {"tag": "Name", fields…} or ["Name", fields…]
  Untagged,  // the data alone; the reader tries each alternative in order
  Index,     // no JSON shape: the compact shape's variant index and data only
};

// Where an array of a struct variant's fields holding more elements than the
// variant has fields is refused.
enum class Surplus : std::uint8_t {
  Reader,  // by the source's own end-of-array rule (externally tagged default)
  First,   // counted before any field is read: "invalid length {n}, expected {k} elements in sequence"
  After,   // the same message, once the fields themselves have read (internally tagged default)
};

enum class Shape : std::uint8_t { Unit, Newtype, Struct };

// The payload of a unit alternative.
struct NoData {};

template <Shape S, class P = NoData, auto Member = nullptr>
struct Alternative {
  static constexpr Shape shape = S;
  using Payload = P;
  static constexpr auto member = Member;
  static constexpr bool kInMember = !std::is_null_pointer_v<decltype(Member)>;
};

namespace variant_detail {
template <class M>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

// Calls fn(std::integral_constant<std::size_t, I>) for I == index. The one way
// an alternative is chosen by its number: every caller has checked `index`
// against N already; a larger one takes the last alternative.
template <std::size_t N, std::size_t I = 0, class F>
decltype(auto) with_index(std::size_t index, F&& fn) {
  if constexpr (I + 1 >= N) {
    return fn(std::integral_constant<std::size_t, I>{});
  } else {
    if (index == I) return fn(std::integral_constant<std::size_t, I>{});
    return with_index<N, I + 1>(index, std::forward<F>(fn));
  }
}

template <Shape S, class P>
struct PayloadCodecOf {
  using type = Codec<P>;
};
template <class P>
struct PayloadCodecOf<Shape::Struct, P> {
  using type = RecordCodec<P>;
};
template <class P>
struct PayloadCodecOf<Shape::Unit, P> {
  using type = void;
};
}  // namespace variant_detail

[[nodiscard]] constexpr Alternative<Shape::Unit> unit() { return {}; }
template <class P>
[[nodiscard]] constexpr Alternative<Shape::Struct, P> fields() {
  return {};
}
template <class P>
[[nodiscard]] constexpr Alternative<Shape::Newtype, P> newtype() {
  return {};
}
template <auto Member>
[[nodiscard]] constexpr auto newtype() {
  using M = typename variant_detail::MemberOf<decltype(Member)>::Type;
  return Alternative<Shape::Newtype, M, Member>{};
}
// N unit alternatives in a row.
template <std::size_t N>
[[nodiscard]] constexpr auto units() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::make_tuple(((void)I, unit())...);
  }(std::make_index_sequence<N>{});
}

// One newtype alternative for each alternative of std::variant<A...>, in
// order: each is read and written by its own codec.
template <class V>
struct EachNewtype;
template <class... A>
struct EachNewtype<std::variant<A...>> {
  static constexpr auto alternatives = std::make_tuple(newtype<A>()...);
};
template <class V>
[[nodiscard]] constexpr auto each_newtype() {
  return EachNewtype<V>::alternatives;
}

template <class T>
concept VariantType = requires {
  Variant<T>::alternatives;
  Variant<T>::names;
};

template <class T>
[[nodiscard]] constexpr Tagging tagging_of() {
  if constexpr (requires { Variant<T>::tagging; }) {
    return Variant<T>::tagging;
  } else {
    return Tagging::External;
  }
}

namespace variant_detail {
template <class T>
[[nodiscard]] constexpr Surplus surplus_of() {
  if constexpr (requires { Variant<T>::surplus; }) {
    return Variant<T>::surplus;
  } else {
    return tagging_of<T>() == Tagging::Internal ? Surplus::After : Surplus::Reader;
  }
}

// "invalid length {given}, expected {n} element(s) in sequence".
[[nodiscard]] std::string surplus_message(std::size_t given, std::size_t fields);

// Whether the record P has no field read under `key`.
template <class P>
[[nodiscard]] constexpr bool lacks_key(std::string_view key) {
  for (std::size_t i = 0; i < RecordCodec<P>::kFields; ++i) {
    if (RecordCodec<P>::kKeys[i] == key || RecordCodec<P>::kAliases[i] == key) return false;
  }
  return true;
}
}  // namespace variant_detail

template <VariantType T>
struct VariantCodec : WritesJson<VariantCodec<T>, T> {
  using Declaration = Variant<T>;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Declaration::alternatives)>>;
  static_assert(kCount == std::size(Declaration::names), "a sum type names each of its alternatives once");
  // Whether the type has a JSON shape (every tagging but Index).
  static constexpr bool kJson = tagging_of<T>() != Tagging::Index;

  static void write(JsonTextWriter& w, const T& v)
    requires kJson;
  static void write(JsonValueBuilder& b, const T& v)
    requires kJson;
  static Decoded<T> read(JsonSource& src)
    requires kJson;
  static std::size_t size(const T& v);
  static void encode(compact::Writer& w, const T& v);
  static Decoded<T> decode(compact::Reader& r);

  // The number of the alternative `v` holds.
  [[nodiscard]] static std::size_t index(const T& v);

  // What decoding the alternative holds (codec.hpp's measure). A template,
  // so that the codec's instantiation in its source file leaves it out:
  // only the sum types that are measured need a measure for every
  // alternative. The same goes for measure_text.
  template <class Reader = compact::Reader>
  static Decoded<void> measure(Reader& r, HeapTally& heap) {
    auto n = r.variant_index(static_cast<std::uint32_t>(kCount));
    if (!n) return tl::unexpected(std::move(n.error()));
    return variant_detail::with_index<kCount>(*n, [&](auto i) -> Decoded<void> {
      using Desc = Alternative<i>;
      if constexpr (Desc::shape == Shape::Unit) {
        return {};
      } else {
        return encoding::measure<PayloadCodec<i>>(r, heap);
      }
    });
  }

  // What reading from JSON text holds (codec.hpp's measure_text), by the
  // reader rules of the type's tagging (enum.hpp).
  template <class Source = TextSource>
  static Decoded<void> measure_text(Source& src, HeapTally& heap)
    requires kJson
  {
    constexpr Tagging kTagging = tagging_of<T>();
    if constexpr (kTagging == Tagging::External) {
      return measure_external(src, heap);
    } else if constexpr (kTagging == Tagging::Internal) {
      return measure_internal(src, heap);
    } else {
      return measure_untagged(src, heap);
    }
  }

 private:
  using Alternatives = std::remove_cvref_t<decltype(Declaration::alternatives)>;
  template <std::size_t I>
  using Alternative = std::tuple_element_t<I, Alternatives>;
  template <std::size_t I>
  using PayloadCodec =
      typename variant_detail::PayloadCodecOf<Alternative<I>::shape, typename Alternative<I>::Payload>::type;
  static constexpr Surplus kSurplus = variant_detail::surplus_of<T>();

  // The head names the alternative; the reader holds a copy of the name
  // until the value is read.
  template <class Source>
  static Decoded<void> measure_external(Source& src, HeapTally& heap) {
    auto head = src.begin_enum_view(Declaration::name);
    if (!head) return tl::unexpected(std::move(head.error()));
    const std::size_t index = variant_lookup(head->name, Declaration::names);
    if (index == kCount) return src.fail(messages::unknown_variant(head->name, Declaration::names));
    const std::size_t name_bytes = memory::heap::exact_text(head->name.size());
    const EnumHead tail{std::string(), head->has_payload};
    heap.add(name_bytes);
    auto result = variant_detail::with_index<kCount>(index, [&](auto i) -> Decoded<void> {
      using Desc = Alternative<i>;
      if constexpr (Desc::shape == Shape::Unit) {
        return read_unit_payload(src, tail);
      } else {
        if (auto ok = expect_payload(src, tail, Desc::shape == Shape::Struct); !ok) return ok;
        Decoded<void> read;
        if constexpr (Desc::shape == Shape::Struct) {
          read = measure_struct_body<typename Desc::Payload>(src, heap);
        } else {
          read = encoding::measure_text<PayloadCodec<i>>(src, heap);
        }
        if (!read) return read;
        return src.end_enum(tail);
      }
    });
    heap.drop(name_bytes);
    return result;
  }

  // A struct variant's fields (read_struct_body): an array counted before
  // its fields are read is captured whole first.
  template <class P, class Source>
  static Decoded<void> measure_struct_body(Source& src, HeapTally& heap) {
    if constexpr (kSurplus == Surplus::First) {
      auto kind = src.peek();
      if (!kind) return tl::unexpected(std::move(kind.error()));
      if (*kind == JsonKind::Array) {
        return measure_captured(src, heap, [&](Source& fields) {
          return RecordCodec<P>::measure_array(fields, heap, false);
        });
      }
    }
    return RecordCodec<P>::measure_text_as(src, heap, true);
  }

  // A value captured into the neutral buffer and then read from there by
  // `payload` (which is given the value's text on a source of its own), the
  // buffer held meanwhile.
  template <class Source, class Payload>
  static Decoded<void> measure_captured(Source& src, HeapTally& heap, Payload&& payload) {
    const std::size_t mark = heap.now();
    auto kind = src.peek();
    if (!kind) return tl::unexpected(std::move(kind.error()));
    const std::size_t begin = src.offset();
    if (auto copy = measure_content(src, heap); !copy) return tl::unexpected(std::move(copy.error()));
    const std::size_t captured = heap.now() - mark;
    Source value(src.text().substr(begin, src.offset() - begin), TextSource::Mode::Counting);
    auto read = payload(value);
    heap.drop(captured);
    return read;
  }

  // read_internally_tagged: the whole value captured; the members beside
  // the tag (or the elements after it) moved into a list of their own,
  // which holds what they hold (counted with the capture, kept meanwhile);
  // the alternative the tag names read from them, taking the strings it
  // reads as texts of its own; the rest goes once it is read.
  template <class Source>
  static Decoded<void> measure_internal(Source& src, HeapTally& heap) {
    constexpr std::string_view kTag = Declaration::tag;
    const std::size_t mark = heap.now();
    auto kind = src.peek();
    if (!kind) return tl::unexpected(std::move(kind.error()));
    const std::size_t begin = src.offset();
    const bool as_array = *kind == JsonKind::Array;
    if (!as_array && *kind != JsonKind::Object) {
      return src.fail(messages::invalid_type(kind_text(*kind), "internally tagged enum " + std::string(Declaration::name)));
    }
    std::size_t index = kCount;
    std::size_t rest = 0;  // members beside the tag, or elements after it
    // The tag's value: a string naming an alternative.
    auto read_tag = [&]() -> Decoded<void> {
      auto tag_kind = src.peek();
      if (!tag_kind) return tl::unexpected(std::move(tag_kind.error()));
      if (*tag_kind != JsonKind::String) return src.fail(messages::invalid_type(kind_text(*tag_kind), "variant identifier"));
      auto name = src.read_str("a string");
      if (!name) return tl::unexpected(std::move(name.error()));
      index = variant_lookup(*name, Declaration::names);
      if (index == kCount) return src.fail(messages::unknown_variant(*name, Declaration::names));
      heap.add(memory::heap::exact_text(name->size()));
      return {};
    };
    if (as_array) {
      if (auto ok = src.begin_array(); !ok) return ok;
      GrowingList elements(sizeof(Content));
      while (true) {
        auto more = src.next_element();
        if (!more) return tl::unexpected(std::move(more.error()));
        if (!*more) break;
        if (elements.size() == 0) {
          if (auto ok = read_tag(); !ok) return ok;
        } else {
          if (auto held = measure_content(src, heap); !held) return tl::unexpected(std::move(held.error()));
          ++rest;
        }
        elements.push(heap);
      }
      if (auto ok = src.end_array(); !ok) return ok;
      if (elements.size() == 0) return src.fail(messages::missing_field(kTag));
    } else {
      if (auto ok = src.begin_object(); !ok) return ok;
      GrowingList members(sizeof(ContentMember));
      bool tagged = false;
      while (true) {
        auto key = src.next_key();
        if (!key) return tl::unexpected(std::move(key.error()));
        if (!*key) break;
        const std::size_t key_length = (*key)->size();
        const bool is_tag = **key == kTag;
        heap.add(memory::heap::exact_text(key_length));
        if (is_tag) {
          if (tagged) return src.fail(messages::duplicate_field(kTag));
          tagged = true;
          if (auto ok = read_tag(); !ok) return ok;
        } else {
          if (auto held = measure_content(src, heap); !held) return tl::unexpected(std::move(held.error()));
          ++rest;
        }
        members.push(heap);
      }
      if (!tagged) return src.fail(messages::missing_field(kTag));
    }
    const std::size_t end = src.offset();
    const std::size_t captured = heap.now() - mark;
    // The rest's own list: members pushed one by one; elements taken as a
    // range.
    std::size_t rest_list = 0;
    if (as_array) {
      rest_list = memory::heap::vector_storage(rest, sizeof(Content));
      heap.add(rest_list);
    } else {
      GrowingList moved(sizeof(ContentMember));
      for (std::size_t i = 0; i < rest; ++i) moved.push(heap);
      rest_list = moved.held();
    }
    Source value(src.text().substr(begin, end - begin), TextSource::Mode::Counting);
    value.take_strings();
    auto result = variant_detail::with_index<kCount>(index, [&](auto i) -> Decoded<void> {
      using Desc = Alternative<i>;
      if constexpr (Desc::shape == Shape::Unit) {
        // Members beside the tag are skipped; elements after it refused.
        if (as_array && rest != 0) return value.fail(variant_detail::surplus_message(rest, 0));
        return {};
      } else {
        using P = typename Desc::Payload;
        static_assert(Desc::shape == Shape::Struct, "an internally tagged alternative holds fields");
        // The record reads the members beside the tag: the tag's own key
        // is no field of it, so reading the whole object skips it.
        static_assert(variant_detail::lacks_key<P>(kTag), "an internally tagged variant's fields differ from its tag");
        if (as_array) {
          if (kSurplus == Surplus::First && rest > RecordCodec<P>::kFields) {
            return value.fail(variant_detail::surplus_message(rest, RecordCodec<P>::kFields));
          }
          if (auto ok = value.begin_array(); !ok) return ok;
          if (auto more = value.next_element(); !more) return tl::unexpected(std::move(more.error()));
          if (auto ok = value.skip_value(); !ok) return ok;
          return RecordCodec<P>::measure_array(value, heap, true);
        }
        return RecordCodec<P>::measure_object(value, heap);
      }
    });
    // What the strings taken hold is the value's now.
    heap.drop(captured + rest_list - value.strings_taken());
    return result;
  }

  // Each alternative tried in turn on the captured value, as the reader
  // tries them: one that does not read holds what it built up to its fault,
  // and its error, until it is thrown away; the first that reads is kept.
  template <class Source>
  static Decoded<void> measure_untagged(Source& src, HeapTally& heap) {
    const std::size_t mark = heap.now();
    auto kind = src.peek();
    if (!kind) return tl::unexpected(std::move(kind.error()));
    const std::size_t begin = src.offset();
    if (auto copy = measure_content(src, heap); !copy) return tl::unexpected(std::move(copy.error()));
    const std::size_t captured = heap.now() - mark;
    const std::string_view value = src.text().substr(begin, src.offset() - begin);
    const std::size_t base = heap.now();
    const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (attempt<I, Source>(value, heap, base) || ...);
    }(std::make_index_sequence<kCount>{});
    heap.drop(captured);
    if (!read) return src.fail(messages::no_untagged_match(Declaration::name));
    return {};
  }

  template <std::size_t I, class Source>
  static bool attempt(std::string_view text, HeapTally& heap, std::size_t base) {
    using Desc = Alternative<I>;
    static_assert(!requires(const typename Desc::Payload& p) { Declaration::refuse(p); },
                  "an untagged alternative is counted as read once its value reads");
    Source value(text, TextSource::Mode::Counting);
    Decoded<void> read;
    if constexpr (Desc::shape == Shape::Struct) {
      read = RecordCodec<typename Desc::Payload>::measure_text_as(value, heap, false);
    } else {
      static_assert(Desc::shape == Shape::Newtype, "an untagged alternative holds data");
      read = encoding::measure_text<PayloadCodec<I>>(value, heap);
    }
    if (read) return true;
    heap.add(error_footprint(read.error().message().size()));
    heap.release_to(base);
    return false;
  }

  [[nodiscard]] static std::string_view kind_text(JsonKind kind) {
    switch (kind) {
      case JsonKind::Null: return messages::kFoundNull;
      case JsonKind::Array: return messages::kFoundSequence;
      case JsonKind::Object: return messages::kFoundMap;
      default: return "a value";
    }
  }
};

template <VariantType T>
struct Codec<T> : VariantCodec<T> {};

}  // namespace corvane::core::encoding
