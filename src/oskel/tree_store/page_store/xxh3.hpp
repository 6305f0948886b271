#pragma once

#include <cstdint>
#include <span>

#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store::page_store {

//! The published XXH3 128-bit hash: high64 × 2^64 + low64. Every checksum of
//! the engine uses it with seed 0 and stores it low half first.
[[nodiscard]] u128 hash128_with_seed(std::span<const std::uint8_t> data, std::uint64_t seed);

}  // namespace oskel::tree_store::page_store
