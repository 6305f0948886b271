/*
 * Keeps sets of bits in 64-bit words, in a flat form and as a tree of summaries. In the tree, bit
 * j of a level is set exactly when word j of the level below is all ones, so a search from the
 * root can skip full words. Levels lie root first in one word array, with the leaf level last, and
 * the unused bits of a level's last word are kept set so that they never look free. Both forms
 * convert to and from little-endian bytes, and the tree checks its whole shape when it is read.
 */
#include "oskel/tree_store/page_store/bitmap.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_store/codec.hpp"

namespace oskel::tree_store::page_store {
namespace {

constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

// Rounds up to whole words: 64 bits need 1 word, 65 need 2.
std::uint32_t words_for(std::uint32_t bits) { return (bits + 63) / 64; }

//! Mask of the bits of the last word that lie beyond `len` (0 when none).
std::uint64_t padding_mask(std::uint32_t len) {
  // For a length of 70, 6 bits of the last word are used and the mask covers bits 6 to 63. A
  // length that fills its last word needs the separate case, as a shift by 0 would mark the whole
  // word as padding.
  const auto used = len % 64;
  return used == 0 ? 0 : (ALL_ONES << used);
}

}  // namespace

// ---- U64GroupedBitmap ------------------------------------------------------

U64GroupedBitmap U64GroupedBitmap::new_empty(std::uint32_t len, std::uint32_t capacity) {
  U64GroupedBitmap b;
  b.len_ = len;
  b.words_.assign(words_for(capacity), 0);
  return b;
}

U64GroupedBitmap U64GroupedBitmap::new_full(std::uint32_t len, std::uint32_t capacity) {
  U64GroupedBitmap b;
  b.len_ = len;
  // Whole words are filled, including bits at or beyond len; set_bits stops at len_ and doesn't
  // report them.
  b.words_.assign(words_for(capacity), ALL_ONES);
  return b;
}

tl::expected<U64GroupedBitmap, StorageError> U64GroupedBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  // The form is a u32 length followed by u64 words, so valid sizes are 4, 12, 20 and so on.
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) {
    return tl::unexpected(StorageError::corrupted("bitmap of " + std::to_string(bytes.size()) +
                                                  " bytes is not a length and whole words"));
  }
  U64GroupedBitmap b;
  b.len_ = get_u32(bytes.data());
  const std::size_t words = (bytes.size() - 4) / 8;
  // Only too few words are an error. Spare words are kept, since a bitmap may have more capacity
  // than length.
  if (b.len_ > words * 64) {
    return tl::unexpected(StorageError::corrupted("bitmap of " + std::to_string(words) + " words claims " +
                                                  std::to_string(b.len_) + " bits"));
  }
  b.words_.resize(words);
  for (std::size_t i = 0; i < words; ++i) b.words_[i] = get_u64(bytes.data() + 4 + 8 * i);
  return b;
}

std::vector<std::uint32_t> U64GroupedBitmap::set_bits() const {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    std::uint64_t w = words_[i];
    while (w != 0) {
      const auto bit = static_cast<std::uint32_t>(i * 64 + static_cast<std::size_t>(std::countr_zero(w)));
      // Bits come out in ascending order, so the first one past the length ends the whole scan,
      // not just this word.
      if (bit >= len_) return out;
      out.push_back(bit);
      // Clears the lowest set bit: for binary 10100 the loop yields bits 2 and 4, then stops.
      w &= w - 1;
    }
  }
  return out;
}

// Returns the bits set here but clear in other; bits set only in other are not reported. Both
// bitmaps need the same number of words, though their lengths aren't compared.
std::vector<std::uint32_t> U64GroupedBitmap::difference(const U64GroupedBitmap& other) const {
  OSKEL_ASSERT_EQ(words_.size(), other.words_.size());
  OSKEL_ASSERT(!words_.empty());
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < words_.size(); ++i) {
    std::uint64_t w = words_[i] & ~other.words_[i];
    while (w != 0) {
      out.push_back(static_cast<std::uint32_t>(i * 64 + static_cast<std::size_t>(std::countr_zero(w))));
      w &= w - 1;
    }
  }
  return out;
}

void U64GroupedBitmap::append_to(std::vector<std::uint8_t>& out) const {
  append_u32(out, len_);
  for (auto w : words_) append_u64(out, w);
}

std::vector<std::uint8_t> U64GroupedBitmap::to_vec() const {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_size());
  append_to(out);
  return out;
}

// ---- BtreeBitmap -----------------------------------------------------------

void BtreeBitmap::push_level(std::uint32_t len, const std::vector<std::uint64_t>& words) {
  OSKEL_ASSERT(height_ < MAX_HEIGHT);
  OSKEL_ASSERT(words_.size() + words.size() <= UINT32_MAX);
  offset_[height_] = static_cast<std::uint32_t>(words_.size());
  len_[height_] = len;
  words_.insert(words_.end(), words.begin(), words.end());
  ++height_;
  // The entry after the newest level holds the end of the array, so offset_[l + 1] - offset_[l] is
  // the word count of any level, the last included.
  offset_[height_] = static_cast<std::uint32_t>(words_.size());
}

// Builds a tree with every bit set, so nothing can be allocated until bits are cleared. Sizes are
// worked out from the leaf up and pushed from the root down: 5000 bits need 79 words, those need a
// 79-bit summary of 2 words, and that a 2-bit root.
BtreeBitmap::BtreeBitmap(std::uint32_t capacity) {
  std::vector<std::uint32_t> leaf_first;
  std::uint32_t bits = capacity;
  while (true) {
    leaf_first.push_back(bits);
    if (bits <= 64) break;
    bits = words_for(bits);
  }
  for (auto it = leaf_first.rbegin(); it != leaf_first.rend(); ++it) {
    push_level(*it, std::vector<std::uint64_t>(words_for(*it), ALL_ONES));
  }
}

tl::expected<BtreeBitmap, StorageError> BtreeBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto height = read_u32(bytes, 0);
  // The height is bounded before it is used to place the first level or to fill the fixed
  // per-level arrays.
  if (!height || *height == 0 || *height > MAX_HEIGHT) {
    return tl::unexpected(StorageError::corrupted("tree bitmap with a bad height"));
  }
  std::vector<U64GroupedBitmap> levels;
  // Level data starts behind the height and the table of end offsets. Each level begins where the
  // one before it ended, and ends may not run backwards or past the input.
  std::size_t start = 4 + 4 * std::size_t{*height};
  for (std::uint32_t i = 0; i < *height; ++i) {
    const auto end = read_u32(bytes, 4 + 4 * std::size_t{i});
    if (!end || *end < start || *end > bytes.size()) {
      return tl::unexpected(StorageError::corrupted("tree bitmap level " + std::to_string(i) + " out of bounds"));
    }
    auto level = U64GroupedBitmap::from_bytes(bytes.subspan(start, *end - start));
    if (!level) return tl::unexpected(level.error());
    levels.push_back(std::move(*level));
    start = *end;
  }
  // Check the shape the search relies on, so a damaged bitmap can never send
  // it past the end of a level.
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const auto& level = levels[l];
    // Clear padding would let a search return a bit past the length, and would keep a full last
    // word from comparing equal to ALL_ONES.
    if (level.words().size() != words_for(level.len()) || level.words().empty() ||
        (level.words().back() & padding_mask(level.len())) != padding_mask(level.len())) {
      return tl::unexpected(StorageError::corrupted("tree bitmap level " + std::to_string(l) + " is malformed"));
    }
    if (l == 0 && level.len() > 64) return tl::unexpected(StorageError::corrupted("tree bitmap root is too wide"));
    if (l + 1 < levels.size()) {
      const auto& below = levels[l + 1];
      if (level.len() != below.words().size()) {
        return tl::unexpected(StorageError::corrupted("tree bitmap levels do not match"));
      }
      for (std::uint32_t j = 0; j < level.len(); ++j) {
        // The summary has to be right both ways: a bit wrongly clear would lead the search into a
        // full word, and one wrongly set would hide free bits.
        if (level.get(j) != (below.words()[j] == ALL_ONES)) {
          return tl::unexpected(StorageError::corrupted("tree bitmap summary disagrees with its level"));
        }
      }
    }
  }
  BtreeBitmap b;
  for (const auto& level : levels) b.push_level(level.len(), level.words());
  return b;
}

std::optional<std::uint32_t> BtreeBitmap::alloc() {
  const auto bit = find_first_unset();
  // With no unset bit the bitmap stays as it is and the caller gets an empty optional.
  if (bit) set(*bit);
  return bit;
}

std::uint32_t BtreeBitmap::count_unset() const {
  std::uint32_t n = 0;
  // Only the leaf level is counted, as summary bits stand for whole words. Padding is set and adds
  // nothing: a leaf of 70 clear bits counts 64 + 6.
  for (std::uint32_t i = offset_[height_ - 1]; i < offset_[height_]; ++i) {
    n += static_cast<std::uint32_t>(std::popcount(~words_[i]));
  }
  return n;
}

bool BtreeBitmap::has_unset() const {
  // The leaf level was pushed last, so its words run to the end of the array.
  return std::any_of(words_.begin() + offset_[height_ - 1], words_.end(),
                     [](std::uint64_t w) { return w != ALL_ONES; });
}

// Height, one end offset and one length per level, then the words. The 5000-bit tree has 3 levels
// and 82 words: 4 + 12 + 12 + 656 = 684 bytes.
std::size_t BtreeBitmap::serialized_size() const { return 4 + 4 * std::size_t{height_} + 4 * height_ + 8 * words_.size(); }

void BtreeBitmap::append_to(std::vector<std::uint8_t>& out) const {
  const std::size_t base = out.size();
  append_u32(out, height_);
  std::size_t end = 4 + 4 * std::size_t{height_};
  for (std::uint32_t l = 0; l < height_; ++l) {
    // Ends are counted from the start of this bitmap and not of out, so it can be appended behind
    // other data. For 5000 bits they are 28, 48 and 684.
    end += 4 + 8 * std::size_t{offset_[l + 1] - offset_[l]};
    OSKEL_ASSERT(end <= UINT32_MAX);
    append_u32(out, static_cast<std::uint32_t>(end));
  }
  for (std::uint32_t l = 0; l < height_; ++l) {
    append_u32(out, len_[l]);
    for (std::uint32_t i = offset_[l]; i < offset_[l + 1]; ++i) append_u64(out, words_[i]);
  }
  OSKEL_ASSERT_EQ(out.size() - base, end);
}

std::vector<std::uint8_t> BtreeBitmap::to_vec() const {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_size());
  append_to(out);
  return out;
}

}  // namespace oskel::tree_store::page_store
