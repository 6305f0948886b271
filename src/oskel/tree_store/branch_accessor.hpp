#pragma once

// Read-only view of a branch page. Like `LeafAccessor`, it decodes lazily and
// never reads outside the page: a child slot or key that does not lie in the
// page gives no value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "oskel/invariant.hpp"
#include "oskel/tree_store/page_format.hpp"
#include "oskel/tree_store/page_store/page_number.hpp"
#include "oskel/tree_store/tree_layout.hpp"

namespace oskel::tree_store {

struct ChildChoice {
  std::size_t index = 0;
  page_store::PageNumber page;
};

class BranchAccessor {
 public:
  //! `bytes` must hold at least the 4-byte header.
  BranchAccessor(Bytes bytes, std::optional<std::size_t> key_width) : bytes_(bytes), key_width_(key_width) {
    OSKEL_ASSERT(bytes.size() >= PAGE_HEADER_SIZE);
    num_keys_ = std::size_t{bytes[2]} | (std::size_t{bytes[3]} << 8);
  }

  [[nodiscard]] std::size_t num_keys() const { return num_keys_; }
  [[nodiscard]] Bytes bytes() const { return bytes_; }

  [[nodiscard]] std::optional<u128> child_checksum(std::size_t i) const {
    if (i > num_keys_) return std::nullopt;
    const std::size_t at = BRANCH_HEADER_SIZE + CHECKSUM_SIZE * i;
    if (at + CHECKSUM_SIZE > bytes_.size()) return std::nullopt;
    return page_store::get_u128(bytes_.data() + at);
  }

  [[nodiscard]] std::optional<page_store::PageNumber> child_page(std::size_t i) const {
    if (i > num_keys_) return std::nullopt;
    const std::size_t at = BRANCH_HEADER_SIZE + CHECKSUM_SIZE * (num_keys_ + 1) + PAGE_NUMBER_SIZE * i;
    if (at + PAGE_NUMBER_SIZE > bytes_.size()) return std::nullopt;
    return page_store::PageNumber::from_u64(page_store::get_u64(bytes_.data() + at));
  }

  [[nodiscard]] std::optional<Bytes> key(std::size_t i) const {
    if (i >= num_keys_) return std::nullopt;
    const auto start = key_start(i);
    const auto end = key_end(i);
    if (!start || !end || *start > *end || *end > bytes_.size()) return std::nullopt;
    return bytes_.subspan(*start, *end - *start);
  }

  //! The child to descend into for `query`: the first key >= query, else the
  //! last child. Nothing when a probed key or the child slot is damaged.
  [[nodiscard]] std::optional<ChildChoice> child_for_key(Bytes query, KeyCompare compare) const {
    return child_by([&](Bytes stored) { return compare(query, stored); });
  }
  //! The same for a key known only by `order(stored)`, which orders it
  //! against a stored key as the tree orders keys.
  template <class Order>
  [[nodiscard]] std::optional<ChildChoice> child_by(Order&& order) const {
    std::size_t lo = 0;
    std::size_t hi = num_keys_;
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
        lo = mid;
        break;
      }
    }
    const auto page = child_page(lo);
    if (!page) return std::nullopt;
    return ChildChoice{lo, *page};
  }

  //! Used length: the end of the last key.
  [[nodiscard]] std::optional<std::size_t> total_length() const {
    if (num_keys_ == 0) return std::nullopt;
    const auto end = key_end(num_keys_ - 1);
    if (!end || *end > bytes_.size()) return std::nullopt;
    return end;
  }

  [[nodiscard]] std::size_t keys_start() const {
    return 32 + 24 * num_keys_ + (key_width_ ? 0 : OFFSET_SIZE * num_keys_);
  }
  [[nodiscard]] std::optional<std::size_t> key_start(std::size_t i) const {
    if (i >= num_keys_) return std::nullopt;
    if (i == 0) return keys_start();
    if (key_width_) return keys_start() + i * *key_width_;
    return key_end(i - 1);
  }
  [[nodiscard]] std::optional<std::size_t> key_end(std::size_t i) const {
    if (i >= num_keys_) return std::nullopt;
    if (key_width_) return keys_start() + (i + 1) * *key_width_;
    auto v = page_store::read_u32(bytes_, 32 + 24 * num_keys_ + OFFSET_SIZE * i);
    if (!v) return std::nullopt;
    return std::size_t{*v};
  }

 private:
  Bytes bytes_;
  std::optional<std::size_t> key_width_;
  std::size_t num_keys_ = 0;
};

}  // namespace oskel::tree_store
