/*
 * Keeps the free-space state of the whole file: one buddy allocator for each region, and a tracker
 * holding, for each order, a bitmap of regions in which a set bit means full. Allocators are built
 * fresh from a layout or read back by from_bytes, which expects what flush_to writes: the tracker
 * in its own block, each allocator in its region's header. resize_to follows a layout change.
 * Malformed stored bytes come back as StorageError, while broken internal rules trip assertions.
 */
#include "oskel/tree_store/page_store/region.hpp"

#include <algorithm>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/cached_file.hpp"
#include "oskel/tree_store/page_store/xxh3.hpp"

namespace oskel::tree_store::page_store {

// ---- RegionTracker ---------------------------------------------------------

RegionTracker::RegionTracker(std::uint32_t capacity, std::uint8_t orders) {
  for (std::uint8_t i = 0; i < orders; ++i) order_trackers_.emplace_back(capacity);
}

// The page holds a u32 count, a u32 length and then count bitmaps of that length. With count 2 and
// length 100, at least 208 bytes are needed and the second bitmap starts at 108. Bytes after the
// last bitmap are ignored, as the block may be larger.
tl::expected<RegionTracker, StorageError> RegionTracker::from_page(std::span<const std::uint8_t> bytes) {
  const auto count = read_u32(bytes, 0);
  const auto len = read_u32(bytes, 4);
  if (!count || !len || *count == 0 || *count > REGION_TRACKER_ORDERS ||
      8 + std::uint64_t{*count} * *len > bytes.size()) {
    return tl::unexpected(StorageError::corrupted("region tracker page is malformed"));
  }
  RegionTracker t;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto b = BtreeBitmap::from_bytes(bytes.subspan(8 + std::size_t{i} * *len, *len));
    if (!b) return tl::unexpected(b.error());
    // to_vec stores a single length, taken from the first order, so orders of differing size could
    // not be written back.
    if (i > 0 && b->len() != t.order_trackers_.front().len()) {
      return tl::unexpected(StorageError::corrupted("region tracker orders differ in size"));
    }
    t.order_trackers_.push_back(std::move(*b));
  }
  return t;
}

void RegionTracker::mark_full(std::uint8_t order, std::uint32_t region) {
  OSKEL_ASSERT_MSG(order < order_trackers_.size(), "assertion failed: order < self.order_trackers.len()");
  // A region without a free block of order 3 has none of order 4 or above either, so the higher
  // orders are set too.
  for (std::size_t k = order; k < order_trackers_.size(); ++k) order_trackers_[k].set(region);
}

void RegionTracker::grow() {
  // Widened first, so that doubling 2^31 gives 2^32 and trips the assertion instead of wrapping to
  // 0.
  const std::uint64_t new_capacity = std::uint64_t{capacity()} * 2;
  OSKEL_ASSERT(new_capacity <= UINT32_MAX);
  for (auto& tracker : order_trackers_) {
    BtreeBitmap bigger(static_cast<std::uint32_t>(new_capacity));
    for (std::uint32_t r = 0; r < tracker.len(); ++r) {
      // Only clear bits are carried over, which relies on a new bitmap starting with every bit
      // set. The added regions then count as full until marked free.
      if (!tracker.get(r)) bigger.clear(r);
    }
    tracker = std::move(bigger);
  }
}

std::size_t RegionTracker::serialized_size() const {
  return 8 + order_trackers_.size() * order_trackers_.front().serialized_size();
}

std::vector<std::uint8_t> RegionTracker::to_vec() const {
  OSKEL_ASSERT(!order_trackers_.empty());
  std::vector<std::uint8_t> out;
  out.reserve(serialized_size());
  append_u32(out, static_cast<std::uint32_t>(order_trackers_.size()));
  append_u32(out, static_cast<std::uint32_t>(order_trackers_.front().serialized_size()));
  for (const auto& t : order_trackers_) t.append_to(out);
  return out;
}

// ---- Allocators ------------------------------------------------------------

Allocators::Allocators(const DatabaseLayout& layout)
    : region_tracker(std::max(layout.num_regions(), MIN_TRACKER_CAPACITY), REGION_TRACKER_ORDERS) {
  // A short last region also gets the capacity of a full one, so resize_to can later enlarge it in
  // place.
  const std::uint32_t capacity = layout.full_region_layout().num_pages();
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    BuddyAllocator allocator(layout.region_layout(i).num_pages(), capacity);
    region_tracker.mark_free(allocator.max_order(), i);
    region_allocators.push_back(std::move(allocator));
  }
}

tl::expected<Allocators, StorageError> Allocators::from_bytes(const DatabaseHeader& header, PagedCachedFile& file) {
  const DatabaseLayout layout = header.layout();
  const PageNumber tracker_page = header.region_tracker();
  const std::uint64_t page_size = header.page_size();
  const std::uint64_t region_bytes = layout.full_region_layout().len();
  const std::uint64_t region_header_bytes = std::uint64_t{layout.full_region_layout().header_pages()} * page_size;
  // The region is tested before its layout is looked up, and the order before the shift, as a
  // decoded order can reach 31. Order 2 and index 3 cover base pages 12 to 15, so the region needs
  // at least 16.
  if (tracker_page.region >= layout.num_regions() || tracker_page.page_order > MAX_PAGE_ORDER ||
      tracker_page.first_base_page() + (std::uint64_t{1} << tracker_page.page_order) >
          layout.region_layout(tracker_page.region).num_pages()) {
    return tl::unexpected(StorageError::corrupted("region tracker page " + tracker_page.debug() +
                                                  " lies outside the file's regions"));
  }
  const auto [tracker_start, tracker_end] = tracker_page.address_range(page_size, region_bytes, region_header_bytes);
  auto tracker_bytes = file.read_direct(tracker_start, tracker_end - tracker_start);
  if (!tracker_bytes) return tl::unexpected(tracker_bytes.error());

  std::vector<BuddyAllocator> allocators;
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    const auto& region = layout.region_layout(i);
    auto bytes = file.read_direct(layout.region_base_address(i), region_header_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    const auto length = read_u32(*bytes, 4);
    // Byte 0 holds the version, bytes 4-7 the length, and the allocator starts at byte 8, so a
    // 4096-byte header leaves it 4088 at most.
    if ((*bytes)[0] != REGION_FORMAT_VERSION || !length || *length > bytes->size() - 8) {
      return tl::unexpected(StorageError::corrupted("region header " + std::to_string(i) + " is malformed"));
    }
    auto allocator = BuddyAllocator::from_bytes(std::span(*bytes).subspan(8, *length));
    if (!allocator) return tl::unexpected(allocator.error());
    // Capacity may exceed the page count because a short last region keeps room to grow, but the
    // length must match exactly.
    if (allocator->capacity() < region.num_pages() || allocator->len() != region.num_pages()) {
      return tl::unexpected(StorageError::corrupted("region header " + std::to_string(i) +
                                                    " does not match the layout"));
    }
    allocators.push_back(std::move(*allocator));
  }
  // This check has to wait until the allocators are loaded. A tracker block counted as free could
  // be handed out and overwritten.
  if (!allocators[tracker_page.region].is_allocated(tracker_page.page_index, tracker_page.page_order)) {
    return tl::unexpected(StorageError::corrupted("region tracker page " + tracker_page.debug() +
                                                  " is free in its region"));
  }
  auto tracker = RegionTracker::from_page(*tracker_bytes);
  if (!tracker) return tl::unexpected(tracker.error());
  if (tracker->orders() != REGION_TRACKER_ORDERS || tracker->len() < layout.num_regions()) {
    return tl::unexpected(StorageError::corrupted("region tracker does not cover the file's regions"));
  }
  return Allocators(std::move(*tracker), std::move(allocators));
}

// The tracker's block must already be allocated in its region, as from_bytes rejects a free one,
// and must be large enough, which is asserted. An error returns at once, with earlier pages
// already changed.
tl::expected<void, StorageError> Allocators::flush_to(PageNumber region_tracker_page, const DatabaseLayout& layout,
                                                      PagedCachedFile& file) const {
  const std::uint64_t page_size = layout.full_region_layout().page_size();
  const std::uint64_t region_bytes = layout.full_region_layout().len();
  const std::uint64_t region_header_bytes = std::uint64_t{layout.full_region_layout().header_pages()} * page_size;
  {
    const auto [start, end] = region_tracker_page.address_range(page_size, region_bytes, region_header_bytes);
    auto page = file.write(start, end - start, false);
    if (!page) return tl::unexpected(page.error());
    const auto bytes = region_tracker.to_vec();
    auto mem = page->mem_mut();
    OSKEL_ASSERT(bytes.size() <= mem.size());
    std::copy(bytes.begin(), bytes.end(), mem.begin());
  }
  OSKEL_ASSERT_EQ(region_allocators.size(), std::size_t{layout.num_regions()});
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    auto page = file.write(layout.region_base_address(i), region_header_bytes, false);
    if (!page) return tl::unexpected(page.error());
    const auto bytes = region_allocators[i].to_vec();
    auto mem = page->mem_mut();
    OSKEL_ASSERT(bytes.size() <= UINT32_MAX && 8 + bytes.size() <= mem.size());
    mem[0] = REGION_FORMAT_VERSION;
    put_u32(mem.data() + 4, static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), mem.begin() + 8);
  }
  return {};
}

void Allocators::resize_to(const DatabaseLayout& layout) {
  const std::uint32_t new_regions = layout.num_regions();
  const auto old_regions = static_cast<std::uint32_t>(region_allocators.size());
  bool grow;
  // With the same region count only the last region can differ, as those before it are full. The
  // layout needs at least one region, or new_regions - 1 would wrap.
  if (new_regions == old_regions) {
    const std::uint32_t last_pages = layout.region_layout(new_regions - 1).num_pages();
    const std::uint32_t have = region_allocators.back().len();
    if (last_pages == have) return;
    grow = last_pages > have;
  } else {
    grow = new_regions > old_regions;
  }

  if (grow) {
    const std::uint32_t capacity = layout.full_region_layout().num_pages();
    for (std::uint32_t i = 0; i < new_regions; ++i) {
      const std::uint32_t pages = layout.region_layout(i).num_pages();
      if (i < region_allocators.size()) {
        auto& allocator = region_allocators[i];
        OSKEL_ASSERT_MSG(pages >= allocator.len(), "assertion failed: new_region.num_pages() >= allocator.len()");
        if (pages > allocator.len()) {
          allocator.resize(pages);
          if (const auto order = allocator.highest_free_order()) region_tracker.mark_free(*order, i);
        }
      } else {
        BuddyAllocator allocator(pages, capacity);
        // The tracker needs an entry for i before it can be marked. Regions are added one at a
        // time, so a single doubling is enough.
        if (i >= region_tracker.len()) region_tracker.grow();
        if (const auto order = allocator.highest_free_order()) region_tracker.mark_free(*order, i);
        region_allocators.push_back(std::move(allocator));
      }
    }
  } else {
    // Marking from order 0 covers every order, so a removed region shows as free in none. The
    // tracker itself keeps its length.
    for (std::uint32_t i = new_regions; i < old_regions; ++i) region_tracker.mark_full(0, i);
    region_allocators.resize(new_regions);
    const std::uint32_t last_pages = layout.region_layout(new_regions - 1).num_pages();
    if (region_allocators.back().len() > last_pages) region_allocators.back().resize(last_pages);
  }
}

u128 Allocators::xxh3_hash() const {
  u128 h = 0;
  // XOR makes the result independent of region order, and the tracker is left out of it.
  for (const auto& a : region_allocators) h ^= hash128_with_seed(a.to_vec(), 0);
  return h;
}

}  // namespace oskel::tree_store::page_store
