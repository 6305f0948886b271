#pragma once

// Allocation state of the whole file: one buddy allocator per region and the
// region tracker that says which region to try first for an order.
//
// Format 2 stores it in the file: at the start of every region a header
//   0 1  REGION_FORMAT_VERSION (1)
//   4 4  N, length of the serialised allocator
//   8 N  the allocator's full byte form
// and one region tracker page
//   0 4  number of orders, 4 4  L, then each order's bitmap in L bytes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/page_store/bitmap.hpp"
#include "oskel/tree_store/page_store/buddy_allocator.hpp"
#include "oskel/tree_store/page_store/codec.hpp"
#include "oskel/tree_store/page_store/header.hpp"
#include "oskel/tree_store/page_store/layout.hpp"

namespace oskel::tree_store::page_store {

class PagedCachedFile;

inline constexpr std::uint8_t REGION_FORMAT_VERSION = 1;
inline constexpr std::uint8_t REGION_TRACKER_ORDERS = MAX_PAGE_ORDER + 1;
inline constexpr std::uint32_t MIN_TRACKER_CAPACITY = 1000;

//! Per order, a bitmap over regions: a set bit says the region has no free
//! block of that order or larger. It is a hint: a clear bit only names a
//! region worth trying.
class RegionTracker {
 public:
  RegionTracker(std::uint32_t capacity, std::uint8_t orders);
  [[nodiscard]] static tl::expected<RegionTracker, StorageError> from_page(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::optional<std::uint32_t> find_free(std::uint8_t order) const {
    if (order >= order_trackers_.size()) return std::nullopt;
    return order_trackers_[order].find_first_unset();
  }
  //! Clears the region's bit at orders 0 to `order`.
  void mark_free(std::uint8_t order, std::uint32_t region) {
    const std::size_t last = std::min<std::size_t>(order, order_trackers_.size() - 1);
    for (std::size_t k = 0; k <= last; ++k) order_trackers_[k].clear(region);
  }
  //! Sets the region's bit at `order` and every higher order.
  void mark_full(std::uint8_t order, std::uint32_t region);

  [[nodiscard]] std::uint32_t capacity() const { return order_trackers_.front().capacity(); }
  [[nodiscard]] std::uint32_t len() const { return order_trackers_.front().len(); }
  [[nodiscard]] std::size_t orders() const { return order_trackers_.size(); }
  [[nodiscard]] const BtreeBitmap& order_tracker(std::uint8_t order) const { return order_trackers_[order]; }
  //! Doubles the capacity, keeping every clear bit.
  void grow();

  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;
  [[nodiscard]] std::size_t serialized_size() const;

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  RegionTracker() = default;
  std::vector<BtreeBitmap> order_trackers_;
};

//! Invariant: exactly one allocator per region of the layout they follow.
class Allocators {
 public:
  //! Every page free; every allocator sized for a full region.
  explicit Allocators(const DatabaseLayout& layout);
  Allocators(RegionTracker tracker, std::vector<BuddyAllocator> allocators)
      : region_tracker(std::move(tracker)), region_allocators(std::move(allocators)) {}

  //! Reads a format-2 file's region headers and region tracker page.
  [[nodiscard]] static tl::expected<Allocators, StorageError> from_bytes(const DatabaseHeader& header,
                                                                         PagedCachedFile& file);
  //! Writes the region tracker page and every region header into the write buffer.
  [[nodiscard]] tl::expected<void, StorageError> flush_to(PageNumber region_tracker_page,
                                                          const DatabaseLayout& layout,
                                                          PagedCachedFile& file) const;
  //! Follows a grown or shrunk layout.
  void resize_to(const DatabaseLayout& layout);
  //! XOR of the XXH3-128 of every region allocator's byte form.
  [[nodiscard]] u128 xxh3_hash() const;

  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;

  friend bool operator==(const Allocators&, const Allocators&) = default;
};

}  // namespace oskel::tree_store::page_store
