#pragma once

#include <array>
#include <cstdint>

#include "oskel/tree_store/page_store/codec.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"

namespace oskel::tree_store {

//! The root of one stored B-tree. Stored form, 32 bytes little-endian: packed
//! root page number (8), root checksum (16, low half first), entry count (8).
struct BtreeHeader {
  static constexpr std::size_t SERIALIZED_SIZE = 32;

  page_store::PageNumber root;
  page_store::u128 checksum = 0;
  std::uint64_t length = 0;

  [[nodiscard]] std::array<std::uint8_t, SERIALIZED_SIZE> to_le_bytes() const {
    std::array<std::uint8_t, SERIALIZED_SIZE> out{};
    page_store::put_u64(out.data(), root.to_u64());
    page_store::put_u128(out.data() + 8, checksum);
    page_store::put_u64(out.data() + 24, length);
    return out;
  }
  [[nodiscard]] static BtreeHeader from_le_bytes(const std::uint8_t* p) {
    return BtreeHeader{page_store::PageNumber::from_u64(page_store::get_u64(p)), page_store::get_u128(p + 8),
                       page_store::get_u64(p + 24)};
  }

  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

}  // namespace oskel::tree_store
