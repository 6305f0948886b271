#pragma once

#include <cstdint>
#include <optional>

namespace oskel::tree_store::page_store {

//! One region: `header_pages` pages of region header, then `num_pages` data pages.
class RegionLayout {
 public:
  RegionLayout(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size);

  [[nodiscard]] std::uint32_t num_pages() const { return num_pages_; }
  [[nodiscard]] std::uint32_t header_pages() const { return header_pages_; }
  [[nodiscard]] std::uint32_t page_size() const { return page_size_; }
  [[nodiscard]] std::uint64_t len() const {
    return (std::uint64_t{header_pages_} + num_pages_) * page_size_;
  }
  [[nodiscard]] std::uint64_t data_section_len() const { return std::uint64_t{num_pages_} * page_size_; }

  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;

 private:
  std::uint32_t num_pages_;
  std::uint32_t header_pages_;
  std::uint32_t page_size_;
};

//! The geometry of the file after its super-header page: full regions of one
//! size, then an optional shorter trailing region. Every region starts at
//! page_size + i × (bytes of a full region).
class DatabaseLayout {
 public:
  DatabaseLayout(RegionLayout full_region_layout, std::uint32_t num_full_regions,
                 std::optional<RegionLayout> trailing_partial_region);

  //! The smallest layout holding `desired_usable_bytes` of data pages in
  //! regions of `page_capacity` pages.
  [[nodiscard]] static DatabaseLayout calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                                std::uint32_t page_size);
  //! The layout a file of `file_len` bytes has. A tail too short for a region
  //! header and one data page, and a partial page at the end, are ignored.
  [[nodiscard]] static DatabaseLayout recalculate(std::uint64_t file_len, std::uint32_t region_header_pages,
                                                  std::uint32_t region_max_data_pages, std::uint32_t page_size);

  //! Takes `pages` data pages off the end of the last region.
  void reduce_last_region(std::uint32_t pages);

  [[nodiscard]] std::uint32_t num_regions() const {
    return num_full_regions_ + (trailing_partial_region_ ? 1 : 0);
  }
  [[nodiscard]] const RegionLayout& region_layout(std::uint32_t region) const;
  [[nodiscard]] std::uint64_t region_base_address(std::uint32_t region) const;
  [[nodiscard]] std::uint64_t len() const;

  [[nodiscard]] const RegionLayout& full_region_layout() const { return full_region_layout_; }
  [[nodiscard]] std::uint32_t num_full_regions() const { return num_full_regions_; }
  [[nodiscard]] const std::optional<RegionLayout>& trailing_region_layout() const { return trailing_partial_region_; }

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;

 private:
  RegionLayout full_region_layout_;
  std::uint32_t num_full_regions_;
  std::optional<RegionLayout> trailing_partial_region_;
};

//! Pages needed at the head of a region for its serialised allocator.
[[nodiscard]] std::uint32_t region_header_pages_expensive(std::uint32_t page_size, std::uint32_t pages_per_region);

}  // namespace oskel::tree_store::page_store
