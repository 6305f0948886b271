#pragma once

// Helpers for declaring the typed RPC's enumerations. The RPC's messages only
// ever travel in the compact shape, so each enumeration is a sum type with
// `Tagging::Index`: the variant index as a variable-length integer, then the
// variant's value by its own codec.

#include <cstddef>
#include <tuple>
#include <variant>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"

namespace corvane::service::rpc {

// One alternative of an enumeration whose variants may carry the same type
// (the response enumeration): the variant's position is part of its type.
template <std::size_t I, class T>
struct Tagged {
  static constexpr std::size_t kIndex = I;
  T value;
};

// The alternatives of std::variant<Tagged<I, T>...>: each carries its value
// by the value's own codec.
template <class V>
struct TaggedValues;
template <std::size_t... I, class... T>
struct TaggedValues<std::variant<Tagged<I, T>...>> {
  static constexpr auto alternatives = std::make_tuple(core::encoding::newtype<&Tagged<I, T>::value>()...);
};

}  // namespace corvane::service::rpc
