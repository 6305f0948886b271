#pragma once

// What a tree needs to know of its key and value types: their fixed widths
// (absent for variable-width types) and the order of stored keys.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store {

using page_store::u128;
using Bytes = std::span<const std::uint8_t>;

//! Orders the stored bytes of a query key against those of a stored key.
using KeyCompare = std::strong_ordering (*)(Bytes query, Bytes stored);

//! Orders a key sought against a stored key, as the tree's KeyCompare
//! orders them, for a key the caller holds otherwise than as its stored
//! bytes (in pieces, say, that it would have to copy together to name it).
using KeyProbe = std::function<std::strong_ordering(Bytes stored)>;

//! Bytewise over the shorter length, then the shorter first.
[[nodiscard]] inline std::strong_ordering compare_bytes(Bytes a, Bytes b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

//! The widths and key order with which every page of one tree is read and
//! written. A tree always opens its pages with the same layout.
struct TreeLayout {
  std::optional<std::size_t> key_width;    //!< absent: keys of variable width
  std::optional<std::size_t> value_width;  //!< absent: values of variable width
  KeyCompare compare = compare_bytes;
};

}  // namespace oskel::tree_store
