#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "oskel/error.hpp"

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

  [[nodiscard]] bool get(std::uint32_t bit) const;
  //! Sets the bit; answers whether its word is now all ones.
  bool set(std::uint32_t bit);
  void clear(std::uint32_t bit);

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
//! Invariants:
//!  1. levels_[l].len() == words of levels_[l + 1]; the root has at most 64 bits.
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

  [[nodiscard]] bool get(std::uint32_t bit) const;
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  [[nodiscard]] std::optional<std::uint32_t> find_first_unset() const;
  //! Finds and sets the lowest clear bit.
  std::optional<std::uint32_t> alloc();
  [[nodiscard]] std::uint32_t count_unset() const;
  [[nodiscard]] bool has_unset() const;
  [[nodiscard]] std::uint32_t len() const { return leaf().len(); }
  [[nodiscard]] std::uint32_t capacity() const { return leaf().capacity(); }
  [[nodiscard]] std::uint32_t get_height() const { return static_cast<std::uint32_t>(levels_.size()); }

  [[nodiscard]] std::size_t serialized_size() const;
  void append_to(std::vector<std::uint8_t>& out) const;
  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;

  friend bool operator==(const BtreeBitmap&, const BtreeBitmap&) = default;

 private:
  [[nodiscard]] const U64GroupedBitmap& leaf() const { return levels_.back(); }
  void update_to_root(std::uint32_t bit, bool full);

  std::vector<U64GroupedBitmap> levels_;  // root first
};

}  // namespace oskel::tree_store::page_store
