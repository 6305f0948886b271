#pragma once

// What the heap holds for the values this system builds, as the allocator
// counts it: the one place that states the allocator's block rule and how
// the standard containers lay out their heap memory (those of the GNU C++
// library, which this system is built with). The count of a JSON value tree
// (json_footprint.hpp), the value builder's takes from an allowance and the
// count of a decoded value (decoded_footprint in encoding/api.hpp) all rest
// on it.

#include <algorithm>
#include <cstddef>
#include <string>

namespace corvane::core::memory::heap {

// Blocks from this size on may be mapped on their own, in whole pages.
inline constexpr std::size_t kMappedBlock = 128 * 1024;
inline constexpr std::size_t kPage = 4096;

// A block of `n` bytes: a header word, rounded up to its alignment, never
// less than the allocator's smallest block; a large block is counted as
// mapped, with a second header word, in whole pages. Nothing for none (a
// container that holds nothing allocates nothing).
[[nodiscard]] constexpr std::size_t block(std::size_t n) noexcept {
  if (n == 0) return 0;
  const std::size_t with_header = (n + sizeof(std::size_t) + 15) / 16 * 16;
  if (n >= kMappedBlock) return (with_header + sizeof(std::size_t) + kPage - 1) / kPage * kPage;
  return with_header < 32 ? 32 : with_header;
}

// The longest text a std::string holds inside itself.
inline constexpr std::size_t kInlineText = sizeof(std::string) / 2 - 1;

// Text of `length` bytes held apart from its string, when the string was
// made at that length (copied or constructed from the bytes).
[[nodiscard]] constexpr std::size_t exact_text(std::size_t length) noexcept {
  return length <= kInlineText ? 0 : block(length + 1);
}

// The same text assigned to an empty string: a string leaving its inline
// storage grows to at least twice the inline capacity.
[[nodiscard]] constexpr std::size_t assigned_text(std::size_t length) noexcept {
  return length <= kInlineText ? 0 : block(std::max(length, 2 * kInlineText) + 1);
}

// The element storage of a std::vector of `capacity` elements.
[[nodiscard]] constexpr std::size_t vector_storage(std::size_t capacity, std::size_t element_size) noexcept {
  return capacity == 0 ? 0 : block(capacity * element_size);
}

// A node of std::map or std::set holding a `Value`: its colour and three
// links before the value.
template <class Value>
inline constexpr std::size_t kTreeNode = block(4 * sizeof(void*) + sizeof(Value));

// A node of std::unordered_map holding a `Value`: its link, the value and the
// cached hash (counted whether or not the table caches it).
template <class Value>
inline constexpr std::size_t kHashNode = block(2 * sizeof(void*) + sizeof(Value));

// The bucket array of a hash table that `entries` inserts have grown from
// empty (or from the few buckets a cleared table keeps): the table keeps its
// load at most 1 and at least doubles its buckets when it grows, to a prime,
// so it holds at most about 2.16 buckets an entry.
[[nodiscard]] constexpr std::size_t hash_buckets(std::size_t entries) noexcept {
  return block((2 * entries + entries / 4 + 16) * sizeof(void*));
}

// What std::make_shared<T> allocates: one block holding the object beside
// its control block (a table pointer and two counts).
template <class T>
inline constexpr std::size_t kSharedBlock = block(sizeof(void*) + 2 * sizeof(int) + sizeof(T));

}  // namespace corvane::core::memory::heap
