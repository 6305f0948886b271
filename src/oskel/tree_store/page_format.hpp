#pragma once

// Byte formats of the two page kinds of a stored B-tree. All integers are
// little-endian and every offset is absolute from the page's first byte.
//
// Leaf (n pairs):
//   0      u8   type = 1
//   1      u8   unused
//   2      u16  n
//   4      4n   key end offsets (variable-width keys only)
//   then   4n   value end offsets (variable-width values only)
//   then        keys 0..n-1 back to back, then values 0..n-1 back to back
//   The used length ends with the last value; later bytes mean nothing.
//
// Branch (k keys, k+1 children):
//   0      u8   type = 2
//   1      u8   unused
//   2      u16  k
//   4      4    unused
//   8      16(k+1)  child checksums (u128)
//   then   8(k+1)   child page numbers (packed form)
//   32+24k 4k   key end offsets (variable-width keys only)
//   then        keys 0..k-1 back to back
//   Key i bounds child i from above: keys under child i are <= key i, keys
//   under child i+1 are > key i.

#include <cstddef>
#include <cstdint>

#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store {

inline constexpr std::uint8_t LEAF = 1;
inline constexpr std::uint8_t BRANCH = 2;

//! Placeholder checksum of a page written by the running write transaction;
//! the commit replaces it with the real one.
inline constexpr page_store::u128 DEFERRED_CHECKSUM = 999;

//! A page holds at most this many pairs or keys (the count is a u16).
inline constexpr std::size_t MAX_PAGE_ENTRIES = 0xFFFF;

//! No tree built by this engine is this deep; a deeper path can only come
//! from a damaged file (for example a branch that refers to itself).
inline constexpr std::size_t MAX_TREE_DEPTH = 128;

inline constexpr std::size_t PAGE_HEADER_SIZE = 4;
inline constexpr std::size_t BRANCH_HEADER_SIZE = 8;
inline constexpr std::size_t CHECKSUM_SIZE = 16;
inline constexpr std::size_t PAGE_NUMBER_SIZE = 8;
inline constexpr std::size_t OFFSET_SIZE = 4;

//! Bytes needed by a leaf of `n` pairs holding `key_bytes` + `value_bytes`.
[[nodiscard]] inline std::size_t leaf_required_bytes(std::size_t n, bool variable_keys, bool variable_values,
                                                     std::size_t key_bytes, std::size_t value_bytes) {
  return PAGE_HEADER_SIZE + (variable_keys ? OFFSET_SIZE * n : 0) + (variable_values ? OFFSET_SIZE * n : 0) +
         key_bytes + value_bytes;
}

//! Bytes needed by a branch of `k` keys holding `key_bytes`.
[[nodiscard]] inline std::size_t branch_required_bytes(std::size_t k, bool variable_keys, std::size_t key_bytes) {
  return 32 + 24 * k + (variable_keys ? OFFSET_SIZE * k : 0) + key_bytes;
}

}  // namespace oskel::tree_store
