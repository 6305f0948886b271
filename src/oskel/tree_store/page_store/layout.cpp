/*
 * Works out how the file divides into regions. calculate goes from a wanted amount of data to a
 * geometry, recalculate goes from a file length and known region sizes back to one, and
 * reduce_last_region shrinks an existing one. Offsets follow from a fixed stride behind the first
 * page, which works because only the last region may be shorter. Broken preconditions end in
 * assertions, not in returned errors.
 */
#include "oskel/tree_store/page_store/layout.hpp"

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/buddy_allocator.hpp"

namespace oskel::tree_store::page_store {

RegionLayout::RegionLayout(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size)
    : num_pages_(num_pages), header_pages_(header_pages), page_size_(page_size) {
  OSKEL_ASSERT(num_pages > 0);
}

// Builds a throwaway allocator for a whole region just to measure it. The 8 extra bytes count
// before the rounding: with 4096-byte pages, 4089 serialised bytes become 4097 and take two pages.
std::uint32_t region_header_pages_expensive(std::uint32_t page_size, std::uint32_t pages_per_region) {
  const BuddyAllocator allocator(pages_per_region, pages_per_region);
  const std::uint64_t bytes = 8 + allocator.serialized_size();
  const std::uint64_t pages = (bytes + page_size - 1) / page_size;
  OSKEL_ASSERT(pages <= UINT32_MAX);
  return static_cast<std::uint32_t>(pages);
}

DatabaseLayout::DatabaseLayout(RegionLayout full_region_layout, std::uint32_t num_full_regions,
                               std::optional<RegionLayout> trailing_partial_region)
    : full_region_layout_(full_region_layout),
      num_full_regions_(num_full_regions),
      trailing_partial_region_(trailing_partial_region) {
  if (trailing_partial_region_) {
    OSKEL_ASSERT(trailing_partial_region_->header_pages() == full_region_layout_.header_pages());
    OSKEL_ASSERT(trailing_partial_region_->page_size() == full_region_layout_.page_size());
  }
}

DatabaseLayout DatabaseLayout::calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                         std::uint32_t page_size) {
  const std::uint32_t header = region_header_pages_expensive(page_size, page_capacity);
  const RegionLayout full(page_capacity, header, page_size);
  const std::uint64_t capacity_bytes = std::uint64_t{page_capacity} * page_size;
  const auto pages_for = [&](std::uint64_t bytes) {
    const std::uint64_t pages = (bytes + page_size - 1) / page_size;
    OSKEL_ASSERT(pages <= UINT32_MAX);
    return static_cast<std::uint32_t>(pages);
  };
  // Data that fits one region gives zero full regions and a trailing one, even when it fills the
  // capacity exactly; recalculate describes that same length as one full region. Zero bytes would
  // round to zero pages and trip the RegionLayout assertion.
  if (desired_usable_bytes <= capacity_bytes) {
    return DatabaseLayout(full, 0, RegionLayout(pages_for(desired_usable_bytes), header, page_size));
  }
  const std::uint64_t full_regions = desired_usable_bytes / capacity_bytes;
  OSKEL_ASSERT(full_regions <= UINT32_MAX);
  const std::uint64_t remainder = desired_usable_bytes % capacity_bytes;
  std::optional<RegionLayout> trailing;
  // With 1024 pages of 4096 bytes a region holds 4 MiB, so 9 MiB gives two full regions and a
  // trailing one of 256 pages.
  if (remainder > 0) trailing = RegionLayout(pages_for(remainder), header, page_size);
  return DatabaseLayout(full, static_cast<std::uint32_t>(full_regions), trailing);
}

DatabaseLayout DatabaseLayout::recalculate(std::uint64_t file_len, std::uint32_t region_header_pages,
                                           std::uint32_t region_max_data_pages, std::uint32_t page_size) {
  const std::uint64_t region_bytes = (std::uint64_t{region_header_pages} + region_max_data_pages) * page_size;
  OSKEL_ASSERT(region_bytes > 0);
  OSKEL_ASSERT(file_len >= page_size);
  const std::uint64_t body = file_len - page_size;
  const std::uint64_t full_regions = body / region_bytes;
  OSKEL_ASSERT(full_regions <= UINT32_MAX);
  const std::uint64_t rest = body % region_bytes;
  const RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  std::optional<RegionLayout> trailing;
  // With 2 header pages, 10 data pages and 4096-byte pages a region takes 49152 bytes. A body of
  // 65000 leaves 15848, which is above the minimum of 12288; less 8192 for the header that makes
  // one data page, and 3560 bytes are dropped.
  if (rest >= (std::uint64_t{region_header_pages} + 1) * page_size) {
    const std::uint64_t data_pages = (rest - std::uint64_t{region_header_pages} * page_size) / page_size;
    OSKEL_ASSERT_MSG(data_pages < region_max_data_pages,
                     "assertion failed: data_pages < region_max_data_pages_u32");
    trailing = RegionLayout(static_cast<std::uint32_t>(data_pages), region_header_pages, page_size);
  }
  return DatabaseLayout(full, static_cast<std::uint32_t>(full_regions), trailing);
}

void DatabaseLayout::reduce_last_region(std::uint32_t pages) {
  if (trailing_partial_region_) {
    const std::uint32_t have = trailing_partial_region_->num_pages();
    OSKEL_ASSERT_MSG(pages <= have, "assertion failed: pages <= trailing.num_pages");
    // Taking every data page drops the region's header too, as a region must keep at least one
    // data page.
    if (pages == have) {
      trailing_partial_region_.reset();
    } else {
      trailing_partial_region_ = RegionLayout(have - pages, full_region_layout_.header_pages(),
                                              full_region_layout_.page_size());
    }
    return;
  }
  OSKEL_ASSERT(num_full_regions_ > 0);
  OSKEL_ASSERT(pages <= full_region_layout_.num_pages());
  // The last full region becomes the trailing one: 10 data pages less 3 leave a trailing region of
  // 7, and less 10 leave none.
  --num_full_regions_;
  if (full_region_layout_.num_pages() > pages) {
    trailing_partial_region_ = RegionLayout(full_region_layout_.num_pages() - pages,
                                            full_region_layout_.header_pages(), full_region_layout_.page_size());
  }
}

const RegionLayout& DatabaseLayout::region_layout(std::uint32_t region) const {
  OSKEL_ASSERT_MSG(region < num_regions(), "assertion failed: region < self.num_regions()");
  if (region == num_full_regions_) return *trailing_partial_region_;
  return full_region_layout_;
}

std::uint64_t DatabaseLayout::region_base_address(std::uint32_t region) const {
  // The stride is the full length even for the trailing region, since only full regions lie before
  // it.
  return std::uint64_t{full_region_layout_.page_size()} + std::uint64_t{region} * full_region_layout_.len();
}

std::uint64_t DatabaseLayout::len() const {
  OSKEL_ASSERT(num_regions() >= 1);
  const std::uint32_t last = num_regions() - 1;
  return region_base_address(last) + region_layout(last).len();
}

}  // namespace oskel::tree_store::page_store
