/*
 * Keeps a region's free space as one bitmap per block order and moves pages between orders by
 * splitting and merging, while a second set of bitmaps records which blocks are handed out. The
 * `_inner` methods change only `free_`; their public counterparts also update `allocated_`, which
 * lets `alloc_lowest` try candidates and `resize` add or remove pages without recording them as
 * handed out. In `free_` a clear bit means free, in `allocated_` a set bit means in use. The full
 * byte form stores both sets, whereas the savepoint form stores `allocated_` alone and rebuilds
 * the free side by replaying each block.
 */
#include "oskel/tree_store/page_store/buddy_allocator.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store::page_store {
namespace {

// Page 0 is aligned to every order; 32 exceeds any order, so `resize` leaves its climbing loop at
// once and starts with the largest blocks.
std::uint32_t trailing_zeros(std::uint32_t p) { return p == 0 ? 32 : static_cast<std::uint32_t>(std::countr_zero(p)); }

StorageError bad_allocator(const std::string& what) { return StorageError::corrupted("region allocator: " + what); }

}  // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t num_pages, std::uint32_t max_page_capacity) {
  OSKEL_ASSERT(max_page_capacity >= 1);
  OSKEL_ASSERT(num_pages <= max_page_capacity);
  // The top order is floor(log2(capacity)), capped: a capacity of 16 gives bit_width 5 and so
  // order 4, if the cap allows it.
  max_order_ = static_cast<std::uint8_t>(
      std::min<std::uint32_t>(static_cast<std::uint32_t>(std::bit_width(max_page_capacity)) - 1, MAX_PAGE_ORDER));
  for (std::uint32_t k = 0; k <= max_order_; ++k) {
    free_.emplace_back(max_page_capacity >> k);
    allocated_.push_back(U64GroupedBitmap::new_empty(max_page_capacity >> k, max_page_capacity >> k));
  }
  std::uint32_t p = 0;
  // Free bitmaps start with every bit set, so nothing is free until cleared here. Taking the
  // largest size first keeps each block aligned and unmerged: 13 pages of 16 become order 3 block
  // 0, order 2 block 2 and order 0 block 12.
  for (int k = max_order_; k >= 0; --k) {
    const std::uint32_t size = 1u << k;
    while (std::uint64_t{p} + size <= num_pages) {
      free_[k].clear(p / size);
      p += size;
    }
  }
  OSKEL_ASSERT_EQ(p, num_pages);
  len_ = num_pages;
}

std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_[k].has_unset()) return static_cast<std::uint8_t>(k);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> BuddyAllocator::alloc_inner(std::uint8_t order) {
  // The lowest free block of the smallest order at or above `order` that has
  // one, split down: each split hands on the lower half and frees the upper.
  if (order > max_order_) return std::nullopt;
  std::uint32_t k = order;
  // No bit has changed yet, so failing here leaves the allocator as it was.
  while (!free_[k].any_unset()) {
    if (k == max_order_) return std::nullopt;
    ++k;
  }
  std::uint32_t b = *free_[k].find_first_unset();
  free_[k].set(b);
  // With only pages 4 to 7 free (order 2 block 1), a request for order 0 frees order 1 block 3,
  // then order 0 block 5, and returns block 4.
  while (k > order) {
    --k;
    b *= 2;
    free_[k].clear(b + 1);
  }
  return b;
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
  const auto b = alloc_inner(order);
  if (b) allocated_[order].set(*b);
  return b;
}

// Takes a candidate from each order in turn and keeps the one that starts lowest, giving the loser
// back through `free_inner`, which also merges away any split made to get it. `allocated_` is set
// only once the winner is final.
std::optional<std::uint32_t> BuddyAllocator::alloc_lowest(std::uint8_t order) {
  auto best = alloc_inner(order);
  if (!best) return std::nullopt;
  std::uint8_t best_order = order;
  std::uint64_t best_position = *best;
  for (std::uint32_t h = order + 1u; h <= max_order_; ++h) {
    const auto c = alloc_inner(static_cast<std::uint8_t>(h));
    if (!c) continue;
    // Positions are compared in units of the requested order. For order 0 with page 9 and pages 4
    // to 7 free, the first candidate is 9; order 1 then offers block 2, which is position 4 and
    // wins.
    const std::uint64_t position = std::uint64_t{*c} << (h - order);
    if (position < best_position) {
      free_inner(*best, best_order);
      best = c;
      best_order = static_cast<std::uint8_t>(h);
      best_position = position;
    } else {
      free_inner(*c, static_cast<std::uint8_t>(h));
    }
  }
  std::uint32_t b = *best;
  // The winner may be larger than asked for, so it is split as in `alloc_inner`: order 1 block 2
  // yields page 4 and frees page 5.
  for (int l = best_order - 1; l >= static_cast<int>(order); --l) {
    b *= 2;
    free_[l].clear(b + 1);
  }
  OSKEL_ASSERT_EQ(std::uint64_t{b}, best_position);
  allocated_[order].set(b);
  return b;
}

// The block must be handed out at exactly this order, because the order selects the bitmap and is
// where merging starts.
void BuddyAllocator::free(std::uint32_t block, std::uint8_t order) {
  allocated_[order].clear(block);
  free_inner(block, order);
}

void BuddyAllocator::free_inner(std::uint32_t block, std::uint8_t order) {
  while (order < max_order_) {
    const std::uint32_t buddy = block ^ 1;
    // A set bit means the buddy is not free as a whole at this order, so merging ends here.
    // Otherwise the buddy's bit is withdrawn before moving up, or its pages would be counted at
    // two orders. Freeing page 4 beside free page 5 and free pages 6 to 7 ends as order 2 block 1,
    // if pages 0 to 3 are not one free block.
    if (free_[order].get(buddy)) {
      free_[order].clear(block);
      return;
    }
    free_[order].set(buddy);
    block /= 2;
    ++order;
  }
  free_[max_order_].clear(block);
}

void BuddyAllocator::record_alloc(std::uint32_t block, std::uint8_t order) {
  OSKEL_ASSERT_MSG(order <= max_order_, "assertion failed: order <= self.max_order");
  allocated_[order].set(block);
  record_alloc_inner(block, order);
}

// Climbs to the free block that encloses this one, takes it, then frees the other half at each
// order on the way back. Taking page 5 out of free pages 4 to 7 leaves order 1 block 3 and order 0
// block 4 free.
void BuddyAllocator::record_alloc_inner(std::uint32_t block, std::uint8_t order) {
  if (!free_[order].get(block)) {
    free_[order].set(block);
    return;
  }
  OSKEL_ASSERT_MSG(order < max_order_, "block " + std::to_string(block) + " of order " + std::to_string(order) +
                                           " is not inside a free block");
  record_alloc_inner(block / 2, static_cast<std::uint8_t>(order + 1));
  free_[order].clear(block ^ 1);
}

bool BuddyAllocator::is_allocated(std::uint32_t block, std::uint8_t order) const {
  return allocated_[order].get(block);
}

bool BuddyAllocator::can_record_alloc(std::uint32_t block, std::uint8_t order) const {
  // Widened to 64 bits so that the end page cannot wrap for a large block index.
  if (order > max_order_ || ((std::uint64_t{block} + 1) << order) > len_) return false;
  for (std::uint32_t up = order, index = block; up <= max_order_; ++up, index /= 2) {
    // The length test comes first because `get` asserts its range, and a higher order may have no
    // bit for a block near the end.
    if (index < free_[up].len() && !free_[up].get(index)) return true;
  }
  return false;
}

void BuddyAllocator::resize(std::uint32_t new_len) {
  OSKEL_ASSERT_MSG(new_len <= capacity(), "assertion failed: new_size <= self.capacity()");
  const std::uint32_t old_len = len_;
  if (new_len > old_len) {
    // Climbs through ever larger aligned blocks, then descends to fit the end. Growing from 5 to
    // 13 frees page 5, pages 6 to 7, pages 8 to 11 and page 12; `free_inner` merges them with free
    // neighbours below the old end.
    std::uint64_t p = old_len;
    while (p < new_len) {
      const std::uint32_t k = trailing_zeros(static_cast<std::uint32_t>(p));
      if (k >= max_order_ || p + (std::uint64_t{1} << k) > new_len) break;
      free_inner(static_cast<std::uint32_t>(p >> k), static_cast<std::uint8_t>(k));
      p += std::uint64_t{1} << k;
    }
    for (int k = max_order_; k >= 0; --k) {
      while (p + (std::uint64_t{1} << k) <= new_len) {
        free_inner(static_cast<std::uint32_t>(p >> k), static_cast<std::uint8_t>(k));
        p += std::uint64_t{1} << k;
      }
    }
    OSKEL_ASSERT_EQ(p, std::uint64_t{new_len});
  } else {
    // Cuts the removed range into the same kind of aligned blocks and withdraws them from `free_`
    // without marking them handed out. Every page from `new_len` up must be free, or
    // `record_alloc_inner` asserts.
    std::uint64_t p = new_len;
    while (p < old_len) {
      const std::uint32_t k = trailing_zeros(static_cast<std::uint32_t>(p));
      if (k >= max_order_ || p + (std::uint64_t{1} << k) > old_len) break;
      record_alloc_inner(static_cast<std::uint32_t>(p >> k), static_cast<std::uint8_t>(k));
      p += std::uint64_t{1} << k;
    }
    for (int k = max_order_; k >= 0; --k) {
      while (p + (std::uint64_t{1} << k) <= old_len) {
        record_alloc_inner(static_cast<std::uint32_t>(p >> k), static_cast<std::uint8_t>(k));
        p += std::uint64_t{1} << k;
      }
    }
    OSKEL_ASSERT_EQ(p, std::uint64_t{old_len});
  }
  len_ = new_len;
}

// Walks down from the last page one free block at a time. With 13 pages and page 7 in use, free
// page 12 and free pages 8 to 11 give 5.
std::uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) return 0;
  std::uint32_t p = len_ - 1;
  std::uint32_t count = 0;
  while (true) {
    std::optional<std::uint32_t> found;
    for (std::uint32_t k = 0; k <= max_order_; ++k) {
      if ((p >> k) < free_[k].len() && !free_[k].get(p >> k)) {
        found = k;
        break;
      }
    }
    if (!found) return count;
    const std::uint32_t size = 1u << *found;
    count += size;
    // `p` is the last page of the block just counted, so being below `size` means the block starts
    // at page 0; stopping here also avoids unsigned wraparound.
    if (p < size) return count;
    p -= size;
  }
}

std::uint32_t BuddyAllocator::count_free_pages() const {
  std::uint64_t n = 0;
  // No free page is covered at two orders, so the weighted sum counts it once.
  for (std::uint32_t k = 0; k <= max_order_; ++k) n += std::uint64_t{free_[k].count_unset()} << k;
  return static_cast<std::uint32_t>(n);
}

void BuddyAllocator::get_allocated_pages(std::uint32_t region, std::vector<PageNumber>& out) const {
  for (std::uint32_t k = 0; k <= max_order_; ++k) {
    for (auto b : allocated_[k].set_bits()) {
      if (b >= len_) break;
      out.emplace_back(region, b, static_cast<std::uint8_t>(k));
    }
  }
}

void BuddyAllocator::difference(std::uint32_t region, const BuddyAllocator& other, std::vector<PageNumber>& out) const {
  // Blocks are compared order by order, so both allocators need the same orders and capacity.
  // Pages handed out in both but at different orders still appear in the result.
  OSKEL_ASSERT_EQ(allocated_.size(), other.allocated_.size());
  for (std::uint32_t k = 0; k <= max_order_; ++k) {
    for (auto b : allocated_[k].difference(other.allocated_[k])) {
      if (b >= len_) break;
      out.emplace_back(region, b, static_cast<std::uint8_t>(k));
    }
  }
}

std::size_t BuddyAllocator::serialized_size() const {
  std::size_t n = 8 + 8 * (std::size_t{max_order_} + 1);
  for (const auto& f : free_) n += f.serialized_size();
  for (const auto& a : allocated_) n += a.serialized_size();
  return n;
}

std::vector<std::uint8_t> BuddyAllocator::to_vec() const {
  const std::size_t orders = std::size_t{max_order_} + 1;
  std::vector<std::uint8_t> out;
  out.reserve(serialized_size());
  out.push_back(max_order_);
  out.insert(out.end(), 3, 0);
  append_u32(out, len_);
  // Only ends are stored; each bitmap starts where the previous one ends, the first right after
  // the table. Five orders put it at byte 8 + 8 * 5 = 48.
  std::size_t end = 8 + 8 * orders;
  for (const auto& f : free_) {
    end += f.serialized_size();
    OSKEL_ASSERT(end <= UINT32_MAX);
    append_u32(out, static_cast<std::uint32_t>(end));
  }
  for (const auto& a : allocated_) {
    end += a.serialized_size();
    OSKEL_ASSERT(end <= UINT32_MAX);
    append_u32(out, static_cast<std::uint32_t>(end));
  }
  OSKEL_ASSERT_EQ(out.size(), 8 + 8 * orders);
  for (const auto& f : free_) f.append_to(out);
  for (const auto& a : allocated_) a.append_to(out);
  return out;
}

tl::expected<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return tl::unexpected(bad_allocator("too short"));
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  if (a.max_order_ > MAX_PAGE_ORDER) return tl::unexpected(bad_allocator("order out of range"));
  a.len_ = get_u32(bytes.data() + 4);
  const std::size_t orders = std::size_t{a.max_order_} + 1;
  std::size_t start = 8 + 8 * orders;
  for (std::size_t i = 0; i < 2 * orders; ++i) {
    const auto end = read_u32(bytes, 8 + 4 * i);
    // Ends must not decrease, otherwise the section length below would wrap.
    if (!end || *end < start || *end > bytes.size()) return tl::unexpected(bad_allocator("bitmap out of bounds"));
    const auto section = bytes.subspan(start, *end - start);
    if (i < orders) {
      auto f = BtreeBitmap::from_bytes(section);
      if (!f) return tl::unexpected(f.error());
      a.free_.push_back(std::move(*f));
    } else {
      auto al = U64GroupedBitmap::from_bytes(section);
      if (!al) return tl::unexpected(al.error());
      a.allocated_.push_back(std::move(*al));
    }
    start = *end;
  }
  // The geometry every operation relies on: a power-of-two capacity, each
  // order half the one below, and len within it.
  const std::uint32_t cap = a.free_[0].len();
  // A power-of-two capacity gives every block below the top order a buddy inside its bitmap, which
  // `free_inner` needs when it reads `block ^ 1`.
  if (cap == 0 || !std::has_single_bit(cap) || a.len_ > cap ||
      a.max_order_ != std::min<std::uint32_t>(static_cast<std::uint32_t>(std::bit_width(cap)) - 1, MAX_PAGE_ORDER)) {
    return tl::unexpected(bad_allocator("inconsistent geometry"));
  }
  for (std::size_t k = 0; k < orders; ++k) {
    if (a.free_[k].len() != (cap >> k) || a.allocated_[k].len() != (cap >> k) ||
        a.allocated_[k].words().size() != (std::size_t{cap >> k} + 63) / 64) {
      return tl::unexpected(bad_allocator("bitmap sizes disagree"));
    }
  }
  return a;
}

// The free bitmaps are left out because they follow from the length and the handed-out blocks. The
// header has no padding, so the offset table starts at byte 5.
std::vector<std::uint8_t> BuddyAllocator::make_state_for_savepoint() const {
  const std::size_t orders = std::size_t{max_order_} + 1;
  std::vector<std::uint8_t> out;
  out.push_back(max_order_);
  append_u32(out, len_);
  std::size_t end = 5 + 4 * orders;
  for (const auto& a : allocated_) {
    end += a.serialized_size();
    OSKEL_ASSERT(end <= UINT32_MAX);
    append_u32(out, static_cast<std::uint32_t>(end));
  }
  for (const auto& a : allocated_) a.append_to(out);
  return out;
}

tl::expected<BuddyAllocator, StorageError> BuddyAllocator::from_savepoint_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 5) return tl::unexpected(bad_allocator("savepoint state too short"));
  const std::uint8_t max_order = bytes[0];
  if (max_order > MAX_PAGE_ORDER) return tl::unexpected(bad_allocator("savepoint state order out of range"));
  const std::uint32_t len = get_u32(bytes.data() + 1);
  const std::size_t orders = std::size_t{max_order} + 1;
  std::vector<U64GroupedBitmap> allocated;
  std::size_t start = 5 + 4 * orders;
  for (std::size_t k = 0; k < orders; ++k) {
    const auto end = read_u32(bytes, 5 + 4 * k);
    if (!end || *end < start || *end > bytes.size()) {
      return tl::unexpected(bad_allocator("savepoint bitmap out of bounds"));
    }
    auto b = U64GroupedBitmap::from_bytes(bytes.subspan(start, *end - start));
    if (!b) return tl::unexpected(b.error());
    allocated.push_back(std::move(*b));
    start = *end;
  }
  if (start != bytes.size()) return tl::unexpected(bad_allocator("savepoint state has trailing bytes"));
  // Capacity comes from whole words, so it is a multiple of 64 and can exceed the original: 100
  // bits in two words give 128.
  const auto capacity = static_cast<std::uint64_t>(allocated[0].words().size()) * 64;
  if (capacity == 0 || capacity > UINT32_MAX || len > capacity) {
    return tl::unexpected(bad_allocator("savepoint state geometry"));
  }
  // Starts with every page below `len` free; each recorded block then splits the free space around
  // it. The top order follows from the capacity, not from the stored value.
  BuddyAllocator result(len, static_cast<std::uint32_t>(capacity));
  for (std::size_t k = 0; k < orders; ++k) {
    if (k > result.max_order_) return tl::unexpected(bad_allocator("savepoint state order beyond capacity"));
    for (auto b : allocated[k].set_bits()) {
      // A handed-out block must lie inside the pages and must not overlap a
      // block recorded before it; anything else is damage.
      if ((std::uint64_t{b} + 1) << k > len) return tl::unexpected(bad_allocator("savepoint block beyond its pages"));
      const auto order = static_cast<std::uint8_t>(k);
      // Asked first because `record_alloc` asserts on a block that is not free, while damaged
      // input has to come back as an error.
      if (!result.can_record_alloc(b, order)) return tl::unexpected(bad_allocator("savepoint blocks overlap"));
      result.record_alloc(b, order);
    }
  }
  return result;
}

}  // namespace oskel::tree_store::page_store
