#pragma once

// The compact shape of a peer contract's enumeration: the variant index as a
// variable-length integer, then the variant's fields by its field table. A
// whole message is one enumeration value and nothing after it. A message that
// cannot be read fails with the reader's text followed by the type that was
// expected, for example "… (expected enum SigningRpcRequest)".
//
// A contract declares each enumeration (a std::variant of records) as
//
//   template <> struct Variant<SigningRpcRequest> : ContractEnum<SigningRpcRequest> {
//     static constexpr std::string_view name = "SigningRpcRequest";
//   };
//   extern template struct VariantCodec<SigningRpcRequest>;
//
// after the records of its alternatives, whose names are the variants'
// names; contract_codecs.cpp compiles the codecs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvane-core/encoding/compact.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"

namespace corvane::integration::peers {

namespace enc = core::encoding;

template <class V>
struct ContractNames;
template <class... A>
struct ContractNames<std::variant<A...>> {
  static constexpr std::array<std::string_view, sizeof...(A)> names = {enc::Record<A>::name...};
};

// What every contract enumeration declares alike.
template <class V>
struct ContractEnum {
  static constexpr auto names = ContractNames<V>::names;
  static constexpr enc::Tagging tagging = enc::Tagging::Index;
  static constexpr auto alternatives = enc::each_newtype<V>();
};

template <class V>
[[nodiscard]] enc::compact::Bytes encode_message(const V& message) {
  enc::compact::Bytes out;
  out.reserve(enc::Codec<V>::size(message));
  enc::compact::Writer w(out);
  enc::Codec<V>::encode(w, message);
  return out;
}

template <class V>
[[nodiscard]] enc::Decoded<V> decode_message(std::span<const std::uint8_t> bytes) {
  enc::compact::Reader r(bytes);
  auto value = enc::Codec<V>::decode(r);
  if (value) {
    if (auto done = r.finish(); !done) value = tl::unexpected(std::move(done.error()));
  }
  if (!value) {
    return enc::fail(value.error().message() + " (expected enum " + std::string(enc::Variant<V>::name) + ")");
  }
  return value;
}

}  // namespace corvane::integration::peers
