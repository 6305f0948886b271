#pragma once

// What each piece of a JSON value tree holds on the heap: json_footprint()
// counts whole trees with these sizes and the value builder takes them from
// its allowance as it builds. Included by the sources that see the full
// value type.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "corvane-core/memory/heap_size.hpp"

namespace corvane::core::encoding::json_heap {

using json = nlohmann::json;

inline constexpr std::size_t kArray = memory::heap::block(sizeof(json::array_t));
inline constexpr std::size_t kObject = memory::heap::block(sizeof(json::object_t));
inline constexpr std::size_t kString = memory::heap::block(sizeof(json::string_t));
// The block of a value behind a shared count (SharedJson): the value beside
// its counts.
inline constexpr std::size_t kShared = memory::heap::kSharedBlock<json>;
// A member: the tree node holding its key and value.
inline constexpr std::size_t kMember = memory::heap::kTreeNode<json::object_t::value_type>;

// A string value of `length` bytes, copied at its length.
[[nodiscard]] constexpr std::size_t string(std::size_t length) noexcept {
  return kString + memory::heap::exact_text(length);
}
// A member whose key has `length` bytes.
[[nodiscard]] constexpr std::size_t member(std::size_t key_length) noexcept {
  return kMember + memory::heap::exact_text(key_length);
}
// The element storage of an array of `capacity` elements.
[[nodiscard]] constexpr std::size_t elements(std::size_t capacity) noexcept {
  return memory::heap::vector_storage(capacity, sizeof(json));
}
// A binary value of `size` bytes.
[[nodiscard]] constexpr std::size_t binary(std::size_t size) noexcept {
  return memory::heap::block(sizeof(json::binary_t)) + memory::heap::block(size);
}

}  // namespace corvane::core::encoding::json_heap
