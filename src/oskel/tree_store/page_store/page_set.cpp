/*
 * Linear probing from a key's home slot drives lookup, insertion and removal alike. insert keeps
 * at least half the slots EMPTY, and the probe loops rely on this to end. rehash sets shift_
 * together with the table size, since home takes the top bits of the product: 64 slots give a
 * shift of 58.
 */
#include "oskel/tree_store/page_store/page_set.hpp"

#include <algorithm>
#include <bit>

namespace oskel::tree_store::page_store {
namespace {

// Must give the same bits as to_u64, since for_each decodes the keys with from_u64.
std::uint64_t key_of(PageNumber page) {
  return (std::uint64_t{page.page_index} & 0xFFFFF) | ((std::uint64_t{page.region} & 0xFFFFF) << 20) |
         ((std::uint64_t{page.page_order} & 0x1F) << 59);
}

}  // namespace

bool PageSet::insert(PageNumber page) {
  // Keep the load at most one half, so probe runs stay short.
  if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? MIN_SLOTS : 2 * slots_.size());
  const std::uint64_t key = key_of(page);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    if (slots_[i] == key) return false;
    if (slots_[i] == EMPTY) {
      slots_[i] = key;
      ++size_;
      return true;
    }
  }
}

bool PageSet::contains(PageNumber page) const {
  // Before the first insert there is no table, so mask and home would be meaningless.
  if (size_ == 0) return false;
  const std::uint64_t key = key_of(page);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    if (slots_[i] == key) return true;
    if (slots_[i] == EMPTY) return false;
  }
}

bool PageSet::erase(PageNumber page) {
  if (size_ == 0) return false;
  const std::uint64_t key = key_of(page);
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = home(key);
  while (slots_[hole] != key) {
    if (slots_[hole] == EMPTY) return false;
    hole = (hole + 1) & mask;
  }
  // Backward shift: move later members of the probe run into the hole when
  // their home slot does not lie cyclically in (hole, their slot].
  for (std::size_t j = (hole + 1) & mask; slots_[j] != EMPTY; j = (j + 1) & mask) {
    const std::size_t h = home(slots_[j]);
    // With hole 62 and j 1 in 64 slots, a key whose home is 63 or 0 stays. One whose home is 60
    // moves, or a later probe for it would stop at the hole.
    const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = EMPTY;
  --size_;
  return true;
}

void PageSet::clear() {
  if (slots_.size() > 4096) {
    slots_.clear();
    slots_.shrink_to_fit();
    shift_ = 64;
  } else {
    std::fill(slots_.begin(), slots_.end(), EMPTY);
  }
  size_ = 0;
}

void PageSet::rehash(std::size_t slots) {
  std::vector<std::uint64_t> old(slots, EMPTY);
  old.swap(slots_);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  const std::size_t mask = slots - 1;
  // The keys are already distinct, so only a free slot is sought, and size_ stays as it is.
  for (const std::uint64_t key : old) {
    if (key == EMPTY) continue;
    std::size_t i = home(key);
    while (slots_[i] != EMPTY) i = (i + 1) & mask;
    slots_[i] = key;
  }
}

}  // namespace oskel::tree_store::page_store
