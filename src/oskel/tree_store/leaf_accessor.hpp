#pragma once

// Read-only view of a leaf image: a leaf page or an inline value list in the
// same format. Nothing is decoded up front; every answer is computed from the
// count, the widths and the few end offsets it needs, and every read is
// checked against the image's length. A pair whose offsets do not resolve
// inside the image gives no value: callers report that as a damaged page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/tree_layout.hpp"

namespace oskel::tree_store {

//! Byte offsets of one pair: key [key_start, key_end), value [value_start, value_end).
struct EntryRanges {
  std::size_t key_start = 0;
  std::size_t key_end = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};

//! Result of a binary search: the index of the equal key, or of the first
//! greater key (n when none).
struct LeafPosition {
  std::size_t index = 0;
  bool found = false;
};

class LeafAccessor {
 public:
  //! `bytes` must hold at least the 4-byte header.
  LeafAccessor(Bytes bytes, std::optional<std::size_t> key_width, std::optional<std::size_t> value_width)
      : bytes_(bytes),
        key_fixed_(key_width.has_value()),
        value_fixed_(value_width.has_value()),
        key_width_(key_width.value_or(0)),
        value_width_(value_width.value_or(0)) {
    OSKEL_ASSERT(bytes.size() >= PAGE_HEADER_SIZE);
    num_pairs_ = std::size_t{bytes[2]} | (std::size_t{bytes[3]} << 8);
  }

  [[nodiscard]] std::size_t num_pairs() const { return num_pairs_; }
  [[nodiscard]] Bytes bytes() const { return bytes_; }

  //! First byte of the key area.
  [[nodiscard]] std::size_t data_start() const {
    return PAGE_HEADER_SIZE + (key_fixed_ ? 0 : OFFSET_SIZE * num_pairs_) +
           (value_fixed_ ? 0 : OFFSET_SIZE * num_pairs_);
  }

  //! Key i's bytes; nothing when i >= n or the key does not lie in the image.
  [[nodiscard]] std::optional<Bytes> key(std::size_t i) const {
    const auto start = key_start(i);
    const auto end = key_end(i);
    if (!start || !end || *start > *end || *end > bytes_.size()) return std::nullopt;
    return bytes_.subspan(*start, *end - *start);
  }

  //! Key i, which must exist.
  [[nodiscard]] Bytes key_unchecked(std::size_t i) const {
    auto k = key(i);
    OSKEL_ASSERT_MSG(k.has_value(), "assertion failed: key index in range");
    return *k;
  }

  [[nodiscard]] std::optional<EntryRanges> entry_ranges(std::size_t i) const {
    if (i >= num_pairs_) return std::nullopt;
    const auto ks = key_start(i);
    const auto ke = key_end(i);
    const auto vs = value_start(i);
    const auto ve = value_end(i);
    if (!ks || !ke || !vs || !ve) return std::nullopt;
    if (*ks > *ke || *ke > bytes_.size() || *vs > *ve || *ve > bytes_.size()) return std::nullopt;
    return EntryRanges{*ks, *ke, *vs, *ve};
  }

  [[nodiscard]] std::optional<std::pair<Bytes, Bytes>> entry(std::size_t i) const {
    const auto r = entry_ranges(i);
    if (!r) return std::nullopt;
    return std::pair{bytes_.subspan(r->key_start, r->key_end - r->key_start),
                     bytes_.subspan(r->value_start, r->value_end - r->value_start)};
  }

  //! The last pair's key and value; the leaf must hold a pair. Nothing when
  //! the pair does not lie in the image.
  [[nodiscard]] std::optional<std::pair<Bytes, Bytes>> last_entry() const {
    OSKEL_ASSERT_MSG(num_pairs_ >= 1, "assertion failed: num_pairs >= 1");
    return entry(num_pairs_ - 1);
  }

  [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> value_range(std::size_t i) const {
    const auto r = entry_ranges(i);
    if (!r) return std::nullopt;
    return std::pair{r->value_start, r->value_end};
  }

  //! Start of value i for i < n, the used length for i = n.
  [[nodiscard]] std::optional<std::size_t> offset_of_value(std::size_t i) const {
    if (num_pairs_ == 0 || i > num_pairs_) return std::nullopt;
    if (i == num_pairs_) return total_length();
    return value_start(i);
  }

  //! End of the last key; nothing for an empty leaf.
  [[nodiscard]] std::optional<std::size_t> offset_of_first_value() const {
    if (num_pairs_ == 0) return std::nullopt;
    return key_end(num_pairs_ - 1);
  }

  //! Used length (end of the last value); nothing for an empty or damaged leaf.
  [[nodiscard]] std::optional<std::size_t> total_length() const {
    if (num_pairs_ == 0) return std::nullopt;
    auto end = value_end(num_pairs_ - 1);
    if (!end || *end > bytes_.size()) return std::nullopt;
    return end;
  }

  //! Key and value bytes of pairs [start, end).
  [[nodiscard]] std::optional<std::size_t> length_of_pairs(std::size_t start, std::size_t end) const {
    if (end == 0) return 0;
    OSKEL_ASSERT(start <= end && end <= num_pairs_);
    if (start == end) return 0;
    const auto first = key_start(start);
    const auto last_key = key_end(end - 1);
    const auto value_from = value_start(start);
    const auto value_to = value_end(end - 1);
    if (!first || !last_key || !value_from || !value_to || *first > *last_key || *value_from > *value_to) {
      return std::nullopt;
    }
    return (*last_key - *first) + (*value_to - *value_from);
  }

  //! Key bytes of pairs [start, end).
  [[nodiscard]] std::optional<std::size_t> length_of_keys(std::size_t start, std::size_t end) const {
    if (end == 0) return 0;
    OSKEL_ASSERT(start <= end && end <= num_pairs_);
    if (start == end) return 0;
    const auto first = key_start(start);
    const auto last = key_end(end - 1);
    if (!first || !last || *first > *last) return std::nullopt;
    return *last - *first;
  }

  //! Binary search; nothing when a probed key does not lie in the image.
  [[nodiscard]] std::optional<LeafPosition> position(Bytes query, KeyCompare compare) const {
    return position_by([&](Bytes stored) { return compare(query, stored); });
  }
  //! The same for a key known only by `order(stored)`, which orders it
  //! against a stored key as the tree orders keys.
  template <class Order>
  [[nodiscard]] std::optional<LeafPosition> position_by(Order&& order) const {
    std::size_t lo = 0;
    std::size_t hi = num_pairs_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const auto k = key(mid);
      if (!k) return std::nullopt;
      const auto c = order(*k);
      if (c > 0) {
        lo = mid + 1;
      } else if (c < 0) {
        hi = mid;
      } else {
        return LeafPosition{mid, true};
      }
    }
    return LeafPosition{lo, false};
  }

  //! The index of the pair equal to `query`, if any (nothing also when damaged).
  [[nodiscard]] std::optional<std::size_t> find_key(Bytes query, KeyCompare compare) const {
    const auto p = position(query, compare);
    if (!p || !p->found) return std::nullopt;
    return p->index;
  }

  // ---- offsets, each nothing when its end-offset entry lies past the image ----
  [[nodiscard]] std::optional<std::size_t> key_start(std::size_t i) const {
    if (i >= num_pairs_) return std::nullopt;
    if (i == 0) return data_start();
    if (key_fixed_) return data_start() + i * key_width_;
    return key_end(i - 1);
  }
  [[nodiscard]] std::optional<std::size_t> key_end(std::size_t i) const {
    if (i >= num_pairs_) return std::nullopt;
    if (key_fixed_) return data_start() + (i + 1) * key_width_;
    return read_offset(PAGE_HEADER_SIZE + OFFSET_SIZE * i);
  }
  [[nodiscard]] std::optional<std::size_t> value_start(std::size_t i) const {
    if (i >= num_pairs_) return std::nullopt;
    if (i == 0) return key_end(num_pairs_ - 1);
    if (value_fixed_) {
      const auto first = key_end(num_pairs_ - 1);
      if (!first) return std::nullopt;
      return *first + i * value_width_;
    }
    return value_end(i - 1);
  }
  [[nodiscard]] std::optional<std::size_t> value_end(std::size_t i) const {
    if (i >= num_pairs_) return std::nullopt;
    if (value_fixed_) {
      const auto first = key_end(num_pairs_ - 1);
      if (!first) return std::nullopt;
      return *first + (i + 1) * value_width_;
    }
    return read_offset(PAGE_HEADER_SIZE + (key_fixed_ ? 0 : OFFSET_SIZE * num_pairs_) + OFFSET_SIZE * i);
  }

 private:
  [[nodiscard]] std::optional<std::size_t> read_offset(std::size_t at) const {
    auto v = page_store::read_u32(bytes_, at);
    if (!v) return std::nullopt;
    return std::size_t{*v};
  }

  Bytes bytes_;
  // The widths as plain values beside their flags: always initialised, so no
  // path reads an empty optional's payload (a width of 0 is a real width).
  bool key_fixed_;
  bool value_fixed_;
  std::size_t key_width_;
  std::size_t value_width_;
  std::size_t num_pairs_ = 0;
};

}  // namespace oskel::tree_store
