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

  // What the alternative read holds (codec.hpp's measure). A template, so
  // that the codec's instantiation in its source file leaves it out: only
  // the sum types that are measured need a measure for every alternative.
  template <class Reader = compact::Reader>
  static Decoded<std::size_t> measure(Reader& r) {
    auto n = r.variant_index(static_cast<std::uint32_t>(kCount));
    if (!n) return tl::unexpected(std::move(n.error()));
    return variant_detail::with_index<kCount>(*n, [&](auto i) -> Decoded<std::size_t> {
      using Alternatives = std::remove_cvref_t<decltype(Declaration::alternatives)>;
      using Desc = std::tuple_element_t<decltype(i)::value, Alternatives>;
      if constexpr (Desc::shape == Shape::Unit) {
        return std::size_t{0};
      } else {
        using C = typename variant_detail::PayloadCodecOf<Desc::shape, typename Desc::Payload>::type;
        return encoding::measure<C>(r);
      }
    });
  }
};

template <VariantType T>
struct Codec<T> : VariantCodec<T> {};

}  // namespace corvane::core::encoding
