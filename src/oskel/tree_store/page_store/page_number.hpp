#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace oskel::tree_store::page_store {

//! Largest order of a block: a region holds at most 2^20 base pages.
inline constexpr std::uint8_t MAX_PAGE_ORDER = 20;
inline constexpr std::uint32_t MAX_REGIONS = 1u << 20;

//! Address of a block of 2^order base pages: its region, its position inside
//! the region in units of its own size, and its order.
//!
//! Packed form (u64, little-endian): bits 0-19 page index, bits 20-39 region,
//! bits 59-63 order, the rest zero.
struct PageNumber {
  std::uint32_t region = 0;
  std::uint32_t page_index = 0;
  std::uint8_t page_order = 0;

  constexpr PageNumber() = default;
  constexpr PageNumber(std::uint32_t region_, std::uint32_t page_index_, std::uint8_t page_order_)
      : region(region_), page_index(page_index_), page_order(page_order_) {}

  [[nodiscard]] static PageNumber from_u64(std::uint64_t v);
  [[nodiscard]] static PageNumber from_le_bytes(const std::array<std::uint8_t, 8>& bytes);
  [[nodiscard]] std::uint64_t to_u64() const;
  [[nodiscard]] std::array<std::uint8_t, 8> to_le_bytes() const;

  //! First base page of the block inside its region.
  [[nodiscard]] std::uint64_t first_base_page() const { return std::uint64_t{page_index} << page_order; }

  //! The block's byte range [first, second) in the file. Region 0 begins right
  //! after the super-header's page; every region starts at a multiple of
  //! region_bytes after it.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> address_range(std::uint64_t page_size,
                                                                      std::uint64_t region_bytes,
                                                                      std::uint64_t region_header_bytes) const;

  //! True when this block lies before `other`; the two must not start at the
  //! same base page.
  [[nodiscard]] bool is_before(const PageNumber& other) const;

  //! "r{region}.{index}/{order}".
  [[nodiscard]] std::string debug() const;

  friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;
  //! By region, then by first base page. Overlapping blocks of different
  //! orders are never produced by the engine; comparing them is fatal.
  friend std::strong_ordering operator<=>(const PageNumber& a, const PageNumber& b);
};

}  // namespace oskel::tree_store::page_store

template <>
struct std::hash<oskel::tree_store::page_store::PageNumber> {
  std::size_t operator()(const oskel::tree_store::page_store::PageNumber& p) const noexcept {
    return std::hash<std::uint64_t>{}(p.to_u64());
  }
};
