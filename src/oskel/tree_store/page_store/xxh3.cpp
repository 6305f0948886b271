#include "oskel/tree_store/page_store/xxh3.hpp"

#include <xxhash.h>

namespace oskel::tree_store::page_store {

u128 hash128_with_seed(std::span<const std::uint8_t> data, std::uint64_t seed) {
  // The library picks its fastest vector path once per process; every path
  // gives the same result.
  const XXH128_hash_t h = XXH3_128bits_withSeed(data.data(), data.size(), seed);
  return (static_cast<u128>(h.high64) << 64) | h.low64;
}

}  // namespace oskel::tree_store::page_store
