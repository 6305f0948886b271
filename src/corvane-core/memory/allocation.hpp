#pragma once

// What the heap holds for what a builder makes, counted as the allocator
// counts it, and the growth of standard containers taken from an allowance
// before they grow.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "corvane-core/memory/allowance.hpp"
#include "corvane-core/memory/heap_size.hpp"

namespace corvane::core::memory {

// The block of a vector's element storage.
template <class T>
[[nodiscard]] std::size_t storage_bytes(const std::vector<T>& v) noexcept {
  return heap::vector_storage(v.capacity(), sizeof(T));
}

// The bucket array of a hashed container (a single bucket lives inside the
// container itself).
template <class Hashed>
[[nodiscard]] std::size_t bucket_bytes(const Hashed& h) noexcept {
  return h.bucket_count() > 1 ? heap::block(h.bucket_count() * sizeof(void*)) : 0;
}

// What one more node of a hashed container holds besides what its value
// holds elsewhere: the link, the value and the cached hash.
template <class Hashed>
[[nodiscard]] constexpr std::size_t hashed_node_bytes() noexcept {
  return heap::kHashNode<typename Hashed::value_type>;
}

// Makes room in `v` for one more element without a reallocation the
// allowance has not paid for: a full vector doubles, and its new storage is
// taken while the old one is still held, the old one given back once it is
// gone. False, with `v` unchanged, when the take is refused.
template <class T>
[[nodiscard]] bool room_for_one(std::vector<T>& v, Taken& taken) {
  if (v.size() < v.capacity()) return true;
  const std::size_t old_bytes = storage_bytes(v);
  const std::size_t wanted = std::max<std::size_t>(1, 2 * v.capacity());
  if (!taken.take(heap::vector_storage(wanted, sizeof(T)))) return false;
  v.reserve(wanted);
  taken.give_back(old_bytes);
  return true;
}

// Makes room in a hashed container for one more element without a rehash
// the allowance has not paid for: when the next insert would rehash, the
// container is rehashed here to twice its elements, the new bucket array
// taken first (a bound of it, settled to what it came to), the old one given
// back after. False when a take is refused: the container then holds what it
// held, perhaps rehashed, and the builder stops.
template <class Hashed>
[[nodiscard]] bool room_for_one(Hashed& h, Taken& taken) {
  const auto load = static_cast<float>(h.size() + 1) / h.max_load_factor();
  if (load <= static_cast<float>(h.bucket_count()) && h.bucket_count() > 1) return true;
  const std::size_t old_bytes = bucket_bytes(h);
  const std::size_t elements = 2 * (h.size() + 1);
  // The bucket count is the first prime at or past what is asked, which
  // lies well within twice it (the bound is settled below all the same).
  const std::size_t bound = heap::block((2 * elements + 16) * sizeof(void*));
  if (!taken.take(bound)) return false;
  h.reserve(elements);
  taken.give_back(old_bytes);
  return taken.settle(bound, bucket_bytes(h));
}

// Makes room in a hashed container for one more element and takes what it
// will hold: its node, and `held` that its value holds elsewhere. False
// when a take is refused.
template <class Hashed>
[[nodiscard]] bool room_for_node(Hashed& h, std::size_t held, Taken& taken) {
  return room_for_one(h, taken) && taken.take(hashed_node_bytes<Hashed>() + held);
}

}  // namespace corvane::core::memory
