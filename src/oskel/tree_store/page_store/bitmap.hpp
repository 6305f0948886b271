#pragma once

#include <cstdint>
#include <array>
#include <bit>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"
#include "oskel/invariant.hpp"

namespace oskel::tree_store::page_store {

//! A flat bitmap of `len` bits over 64-bit words. Bit i is bit i % 64 of word
//! i / 64. Bits at or above `len` are never touched through the interface.
//!
//! Byte form: u32 len, then every word as u64 (little-endian).
class U64GroupedBitmap {
 public:
  U64GroupedBitmap() = default;
  //! All bits clear, ceil(capacity / 64) words.
  [[nodiscard]] static U64GroupedBitmap new_empty(std::uint32_t len, std::uint32_t capacity);
  //! All bits set, including the unused bits of the last word.
  [[nodiscard]] static U64GroupedBitmap new_full(std::uint32_t len, std::uint32_t capacity);
  //! Decodes a stored bitmap; a length that is not 4 plus whole words, or a
  //! `len` beyond its words, is a corrupted file.
  [[nodiscard]] static tl::expected<U64GroupedBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::uint32_t len() const { return len_; }
  [[nodiscard]] std::uint32_t capacity() const { return static_cast<std::uint32_t>(words_.size() * 64); }
  [[nodiscard]] const std::vector<std::uint64_t>& words() const { return words_; }
  [[nodiscard]] std::vector<std::uint64_t>& words() { return words_; }

  [[nodiscard]] bool get(std::uint32_t bit) const {
    OSKEL_ASSERT_MSG(bit < len_, "assertion failed: bit < self.len");
    return (words_[bit / 64] >> (bit % 64)) & 1;
  }
  //! Sets the bit; answers whether its word is now all ones.
  bool set(std::uint32_t bit) {
    OSKEL_ASSERT_MSG(bit < len_, "assertion failed: bit < self.len");
    auto& w = words_[bit / 64];
    w |= std::uint64_t{1} << (bit % 64);
    return w == ~std::uint64_t{0};
  }
  void clear(std::uint32_t bit) {
    OSKEL_ASSERT_MSG(bit < len_, std::to_string(bit) + " must be less than " + std::to_string(len_));
    words_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
  }

  //! Set bits below `len`, ascending.
  [[nodiscard]] std::vector<std::uint32_t> set_bits() const;
  //! Bits set here and clear in `other` (same word count), ascending, without
  //! a `len` limit of its own.
  [[nodiscard]] std::vector<std::uint32_t> difference(const U64GroupedBitmap& other) const;

  [[nodiscard]] std::size_t serialized_size() const { return 4 + 8 * words_.size(); }
  void append_to(std::vector<std::uint8_t>& out) const;
  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;

  friend bool operator==(const U64GroupedBitmap&, const U64GroupedBitmap&) = default;

 private:
  std::uint32_t len_ = 0;
  std::vector<std::uint64_t> words_;
};

//! A multi-level bitmap that finds its lowest clear bit in one word read per
//! level. The leaf (last level) holds the bits; every level above has one bit
//! per word of the level below, set when that word is all ones.
//!
//! All levels live in one word array, root first, so reaching any word is one
//! offset away from one base pointer.
//!
//! Invariants:
//!  1. len(l) == words of level l + 1; the root has at most 64 bits.
//!  2. A summary bit is set exactly when the word below it is all ones.
//!  3. The unused bits of every level's last word are set, so they never look free.
//!
//! Byte form: u32 H; H u32 end offsets (root first, from the start of the
//! form); then the levels in `U64GroupedBitmap` form, root first.
class BtreeBitmap {
 public:
  BtreeBitmap() = default;
  //! Every bit set.
  explicit BtreeBitmap(std::uint32_t capacity);
  //! Decodes a stored bitmap and checks the invariants above.
  [[nodiscard]] static tl::expected<BtreeBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] bool get(std::uint32_t bit) const {
    OSKEL_ASSERT_MSG(bit < len(), "assertion failed: bit < self.len");
    return (words_[offset_[height_ - 1] + bit / 64] >> (bit % 64)) & 1;
  }
  void set(std::uint32_t bit) {
    OSKEL_ASSERT_MSG(bit < len(), "assertion failed: bit < self.len");
    std::uint64_t& w = words_[offset_[height_ - 1] + bit / 64];
    w |= std::uint64_t{1} << (bit % 64);
    if (w == ALL_ONES) update_to_root(bit, true);
  }
  void clear(std::uint32_t bit) {
    OSKEL_ASSERT_MSG(bit < len(), std::to_string(bit) + " must be less than " + std::to_string(len()));
    std::uint64_t& w = words_[offset_[height_ - 1] + bit / 64];
    const bool was_full = w == ALL_ONES;
    w &= ~(std::uint64_t{1} << (bit % 64));
    // A word that was not full already has a clear summary bit, and so has
    // every level above it: nothing changes further up.
    if (was_full) update_to_root(bit, false);
  }
  [[nodiscard]] std::optional<std::uint32_t> find_first_unset() const {
    const std::uint64_t root = words_[0];
    if (root == ALL_ONES) return std::nullopt;
    std::uint32_t i = static_cast<std::uint32_t>(std::countr_zero(~root));
    for (std::uint32_t l = 1; l < height_; ++l) {
      const std::uint64_t w = words_[offset_[l] + i];
      OSKEL_ASSERT(w != ALL_ONES);
      i = i * 64 + static_cast<std::uint32_t>(std::countr_zero(~w));
    }
    return i;
  }
  //! Whether any bit is clear (one word read).
  [[nodiscard]] bool any_unset() const { return words_[0] != ALL_ONES; }
  //! Finds and sets the lowest clear bit.
  std::optional<std::uint32_t> alloc();
  [[nodiscard]] std::uint32_t count_unset() const;
  [[nodiscard]] bool has_unset() const;
  [[nodiscard]] std::uint32_t len() const { return len_[height_ - 1]; }
  [[nodiscard]] std::uint32_t capacity() const { return (offset_[height_] - offset_[height_ - 1]) * 64; }
  [[nodiscard]] std::uint32_t get_height() const { return height_; }

  [[nodiscard]] std::size_t serialized_size() const;
  void append_to(std::vector<std::uint8_t>& out) const;
  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;

  friend bool operator==(const BtreeBitmap&, const BtreeBitmap&) = default;

 private:
  static constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};
  static constexpr std::uint32_t MAX_HEIGHT = 8;

  //! Appends a level below the current ones.
  void push_level(std::uint32_t len, const std::vector<std::uint64_t>& words);

  // Walks up while the change still alters a summary bit. Setting a bit in a
  // word that stays not-full, or clearing one in a word that was not full,
  // leaves that word's summary bit (and so every level above) as it was.
  void update_to_root(std::uint32_t bit, bool full) {
    for (std::uint32_t l = height_ - 1; l-- > 0;) {
      bit /= 64;
      std::uint64_t& w = words_[offset_[l] + bit / 64];
      const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
      if (full) {
        w |= mask;
        full = w == ALL_ONES;
        if (!full) return;
      } else {
        const bool was_full = w == ALL_ONES;
        w &= ~mask;
        if (!was_full) return;
      }
    }
  }

  std::vector<std::uint64_t> words_;                  // every level's words, root first
  std::array<std::uint32_t, MAX_HEIGHT + 1> offset_{};  // first word of level l; offset_[height_] = words_.size()
  std::array<std::uint32_t, MAX_HEIGHT> len_{};         // bits of level l
  std::uint32_t height_ = 0;
};

}  // namespace oskel::tree_store::page_store
