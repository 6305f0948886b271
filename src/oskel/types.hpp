#pragma once

// How stored types become bytes. Every storable type `T` has a
// specialisation `Value<T>` that gives its fixed width (or none for variable
// width), its byte form, its decoding and the name it is recorded under in a
// table's definition. Types usable as keys also give `compare`, an order on
// the stored bytes that the B-tree uses without decoding anything.
//
// Built-in encodings (all integers little-endian, all names internal):
//   i8 u8 i16 u16 i32 u32 i64 u64   1/2/4/8 bytes, two's complement for signed
//   i128 u128                       16 bytes, low 64 bits first
//   f32 f64                         IEEE 754, 4/8 bytes; not keys
//   bool                            1 byte, 0 or 1; false first
//   char                            3 bytes, the Unicode scalar value
//   ()                              no bytes; all values equal
//   &str, String                    UTF-8 bytes, bytewise order
//   &[u8]                           the bytes, bytewise order
// Strings and byte strings carry no length or terminator: the page records
// where each key and value ends.
//
// Decoding reads bytes that came from the file, so a wrong length, a boolean
// other than 0 or 1, a character outside Unicode or a string that is not
// UTF-8 is answered with Corrupted. Comparison never decodes: it takes the
// widths the tree's layout guarantees, and compares strings bytewise (the
// order of valid UTF-8 is the order of its bytes, and a damaged key still
// has an order, so a search through it cannot fail).

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/invariant.hpp"
#include "oskel/tree_store/tree_layout.hpp"
#include "oskel/tree_store/type_name.hpp"

namespace oskel {

using Bytes = std::span<const std::uint8_t>;
using tree_store::TypeName;
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

//! The value of the empty type "()".
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

//! Whether `bytes` is well-formed UTF-8 (no surrogates, no overlong forms,
//! nothing above U+10FFFF): the check type and table names already use.
using tree_store::valid_utf8;

template <class T>
struct Value;

//! A type that can be stored as a value.
template <class T>
concept StorableValue = requires(Bytes bytes, const T& value) {
  { Value<T>::fixed_width() } -> std::same_as<std::optional<std::size_t>>;
  { Value<T>::from_bytes(bytes) } -> std::same_as<tl::expected<typename Value<T>::SelfType, StorageError>>;
  Value<T>::as_bytes(value);
  { Value<T>::type_name() } -> std::same_as<TypeName>;
};

//! A type that can also be a key: its stored bytes have an order.
template <class T>
concept StorableKey = StorableValue<T> && requires(Bytes a, Bytes b) {
  { Value<T>::compare(a, b) } -> std::same_as<std::strong_ordering>;
};

//! The widths and key order of a tree from key type `K` to value type `V`.
template <StorableKey K, StorableValue V>
[[nodiscard]] tree_store::TreeLayout layout_of() {
  return tree_store::TreeLayout{Value<K>::fixed_width(), Value<V>::fixed_width(), &Value<K>::compare};
}

namespace detail {

[[nodiscard]] StorageError wrong_width(const char* type, std::size_t expected, std::size_t found);

//! A little-endian number of `N` bytes.
template <class T, std::size_t N = sizeof(T)>
[[nodiscard]] T load_le(const std::uint8_t* p) {
  using U = std::conditional_t<(sizeof(T) > 8), u128, std::uint64_t>;
  U v = 0;
  for (std::size_t i = N; i-- > 0;) v = (v << 8) | p[i];
  return static_cast<T>(v);
}

template <class T, std::size_t N = sizeof(T)>
[[nodiscard]] std::array<std::uint8_t, N> store_le(T value) {
  using U = std::conditional_t<(sizeof(T) > 8), u128, std::uint64_t>;
  auto v = static_cast<U>(value);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

//! The fixed-width integer types.
template <class T, const char* Name>
struct IntegerValue {
  using SelfType = T;
  static constexpr std::size_t WIDTH = sizeof(T);

  static std::optional<std::size_t> fixed_width() { return WIDTH; }
  static tl::expected<T, StorageError> from_bytes(Bytes bytes) {
    if (bytes.size() != WIDTH) return tl::unexpected(wrong_width(Name, WIDTH, bytes.size()));
    return load_le<T>(bytes.data());
  }
  static std::array<std::uint8_t, WIDTH> as_bytes(T value) { return store_le<T>(value); }
  static TypeName type_name() { return TypeName::internal(Name); }
  static std::strong_ordering compare(Bytes a, Bytes b) {
    OSKEL_ASSERT(a.size() == WIDTH && b.size() == WIDTH);
    return load_le<T>(a.data()) <=> load_le<T>(b.data());
  }
};

template <class T, class Bits, const char* Name>
struct FloatValue {
  using SelfType = T;
  static std::optional<std::size_t> fixed_width() { return sizeof(T); }
  static tl::expected<T, StorageError> from_bytes(Bytes bytes) {
    if (bytes.size() != sizeof(T)) return tl::unexpected(wrong_width(Name, sizeof(T), bytes.size()));
    const Bits bits = load_le<Bits>(bytes.data());
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
  }
  static std::array<std::uint8_t, sizeof(T)> as_bytes(T value) {
    Bits bits;
    std::memcpy(&bits, &value, sizeof(T));
    return store_le<Bits>(bits);
  }
  static TypeName type_name() { return TypeName::internal(Name); }
};

inline constexpr char I8[] = "i8";
inline constexpr char U8[] = "u8";
inline constexpr char I16[] = "i16";
inline constexpr char U16[] = "u16";
inline constexpr char I32[] = "i32";
inline constexpr char U32[] = "u32";
inline constexpr char I64[] = "i64";
inline constexpr char U64[] = "u64";
inline constexpr char I128[] = "i128";
inline constexpr char U128[] = "u128";
inline constexpr char F32[] = "f32";
inline constexpr char F64[] = "f64";

}  // namespace detail

template <>
struct Value<std::int8_t> : detail::IntegerValue<std::int8_t, detail::I8> {};
template <>
struct Value<std::uint8_t> : detail::IntegerValue<std::uint8_t, detail::U8> {};
template <>
struct Value<std::int16_t> : detail::IntegerValue<std::int16_t, detail::I16> {};
template <>
struct Value<std::uint16_t> : detail::IntegerValue<std::uint16_t, detail::U16> {};
template <>
struct Value<std::int32_t> : detail::IntegerValue<std::int32_t, detail::I32> {};
template <>
struct Value<std::uint32_t> : detail::IntegerValue<std::uint32_t, detail::U32> {};
template <>
struct Value<std::int64_t> : detail::IntegerValue<std::int64_t, detail::I64> {};
template <>
struct Value<std::uint64_t> : detail::IntegerValue<std::uint64_t, detail::U64> {};
template <>
struct Value<i128> : detail::IntegerValue<i128, detail::I128> {};
template <>
struct Value<u128> : detail::IntegerValue<u128, detail::U128> {};
template <>
struct Value<float> : detail::FloatValue<float, std::uint32_t, detail::F32> {};
template <>
struct Value<double> : detail::FloatValue<double, std::uint64_t, detail::F64> {};

template <>
struct Value<bool> {
  using SelfType = bool;
  static std::optional<std::size_t> fixed_width() { return 1; }
  static tl::expected<bool, StorageError> from_bytes(Bytes bytes);
  static std::array<std::uint8_t, 1> as_bytes(bool value) { return {static_cast<std::uint8_t>(value ? 1 : 0)}; }
  static TypeName type_name() { return TypeName::internal("bool"); }
  static std::strong_ordering compare(Bytes a, Bytes b) {
    OSKEL_ASSERT(a.size() == 1 && b.size() == 1);
    return a[0] <=> b[0];
  }
};

//! A Unicode scalar value, stored in 3 bytes.
template <>
struct Value<char32_t> {
  using SelfType = char32_t;
  static std::optional<std::size_t> fixed_width() { return 3; }
  static tl::expected<char32_t, StorageError> from_bytes(Bytes bytes);
  static std::array<std::uint8_t, 3> as_bytes(char32_t value);
  static TypeName type_name() { return TypeName::internal("char"); }
  static std::strong_ordering compare(Bytes a, Bytes b) {
    OSKEL_ASSERT(a.size() == 3 && b.size() == 3);
    return detail::load_le<std::uint32_t, 3>(a.data()) <=> detail::load_le<std::uint32_t, 3>(b.data());
  }
};

template <>
struct Value<Unit> {
  using SelfType = Unit;
  static std::optional<std::size_t> fixed_width() { return 0; }
  static tl::expected<Unit, StorageError> from_bytes(Bytes bytes) {
    if (!bytes.empty()) return tl::unexpected(detail::wrong_width("()", 0, bytes.size()));
    return Unit{};
  }
  static std::array<std::uint8_t, 0> as_bytes(Unit) { return {}; }
  static TypeName type_name() { return TypeName::internal("()"); }
  static std::strong_ordering compare(Bytes, Bytes) { return std::strong_ordering::equal; }
};

namespace detail {

[[nodiscard]] StorageError not_utf8(const char* type);

[[nodiscard]] inline Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace detail

//! Borrowed string: decodes to a view into the stored bytes.
template <>
struct Value<std::string_view> {
  using SelfType = std::string_view;
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static tl::expected<std::string_view, StorageError> from_bytes(Bytes bytes) {
    if (!valid_utf8(bytes)) return tl::unexpected(detail::not_utf8("&str"));
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static Bytes as_bytes(std::string_view value) { return detail::bytes_of(value); }
  static TypeName type_name() { return TypeName::internal("&str"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::compare_bytes(a, b); }
};

//! Owned string: the same bytes as the borrowed one, another stored name.
template <>
struct Value<std::string> {
  using SelfType = std::string;
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static tl::expected<std::string, StorageError> from_bytes(Bytes bytes) {
    if (!valid_utf8(bytes)) return tl::unexpected(detail::not_utf8("String"));
    return std::string(bytes.begin(), bytes.end());
  }
  static Bytes as_bytes(const std::string& value) { return detail::bytes_of(value); }
  static TypeName type_name() { return TypeName::internal("String"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::compare_bytes(a, b); }
};

//! Byte string: decodes to a view into the stored bytes.
template <>
struct Value<Bytes> {
  using SelfType = Bytes;
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static tl::expected<Bytes, StorageError> from_bytes(Bytes bytes) { return bytes; }
  static Bytes as_bytes(Bytes value) { return value; }
  static TypeName type_name() { return TypeName::internal("&[u8]"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return tree_store::compare_bytes(a, b); }
};

}  // namespace oskel
