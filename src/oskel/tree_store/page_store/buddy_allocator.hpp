#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/tree_store/page_store/bitmap.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"

namespace oskel::tree_store::page_store {

//! Hands out the data pages of one region in blocks of 2^order pages, split
//! and merged buddy-wise. Block b of order k covers pages b·2^k to
//! (b + 1)·2^k − 1.
//!
//! Invariants:
//!  1. A free page is covered by exactly one clear bit of `free_`, at the order
//!     of the largest aligned free block containing it.
//!  2. Bit b of `allocated_[k]` is set exactly while block b of order k is
//!     handed out.
//!  3. Pages at or beyond `len_` are never free.
//!
//! Full byte form (M = max_order + 1): u8 max_order, 3 zero bytes, u32 len,
//! M end offsets of the free bitmaps, M end offsets of the allocated bitmaps,
//! then the free bitmaps and the allocated bitmaps, orders 0 upwards.
//! Savepoint form: u8 max_order, u32 len, M end offsets, the allocated bitmaps.
class BuddyAllocator {
 public:
  BuddyAllocator() = default;
  //! Every page below num_pages free.
  BuddyAllocator(std::uint32_t num_pages, std::uint32_t max_page_capacity);

  [[nodiscard]] static tl::expected<BuddyAllocator, StorageError> from_bytes(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static tl::expected<BuddyAllocator, StorageError> from_savepoint_state(
      std::span<const std::uint8_t> bytes);

  //! First fit: the lowest free block of the order, else the lowest split.
  std::optional<std::uint32_t> alloc(std::uint8_t order);
  //! The lowest-positioned block of the order, over every larger free block.
  std::optional<std::uint32_t> alloc_lowest(std::uint8_t order);
  void free(std::uint32_t block, std::uint8_t order);
  //! Hands out this specific block, which must be free.
  void record_alloc(std::uint32_t block, std::uint8_t order);
  [[nodiscard]] bool is_allocated(std::uint32_t block, std::uint8_t order) const;
  //! Whether the block lies within the pages and inside one free block, so
  //! that `record_alloc` may take it.
  [[nodiscard]] bool can_record_alloc(std::uint32_t block, std::uint8_t order) const;
  void resize(std::uint32_t new_len);

  [[nodiscard]] std::uint32_t trailing_free_pages() const;
  [[nodiscard]] std::uint32_t count_free_pages() const;
  [[nodiscard]] std::uint32_t count_allocated_pages() const { return len_ - count_free_pages(); }
  [[nodiscard]] std::uint32_t len() const { return len_; }
  [[nodiscard]] std::uint32_t capacity() const { return free_.front().capacity(); }
  [[nodiscard]] std::uint8_t max_order() const { return max_order_; }
  //! The highest order with a free block, if any.
  [[nodiscard]] std::optional<std::uint8_t> highest_free_order() const;

  //! Handed-out blocks, by order then index.
  void get_allocated_pages(std::uint32_t region, std::vector<PageNumber>& out) const;
  //! Blocks handed out here and not in `other`.
  void difference(std::uint32_t region, const BuddyAllocator& other, std::vector<PageNumber>& out) const;

  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;
  [[nodiscard]] std::size_t serialized_size() const;
  [[nodiscard]] std::vector<std::uint8_t> make_state_for_savepoint() const;

  [[nodiscard]] const U64GroupedBitmap& allocated_bitmap(std::uint8_t order) const { return allocated_[order]; }

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  std::optional<std::uint32_t> alloc_inner(std::uint8_t order);
  void free_inner(std::uint32_t block, std::uint8_t order);
  void record_alloc_inner(std::uint32_t block, std::uint8_t order);

  std::vector<U64GroupedBitmap> allocated_;  // per order
  std::vector<BtreeBitmap> free_;            // per order
  std::uint32_t len_ = 0;
  std::uint8_t max_order_ = 0;
};

}  // namespace oskel::tree_store::page_store
