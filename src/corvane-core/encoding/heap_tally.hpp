#pragma once

// What a reader would allocate, followed without reading: a counting pass
// (codec.hpp's measure and measure_text) tells a tally each block the reader
// would make and free, in the reader's order, and the tally keeps what is
// held at each point and the most held at once. The peak is what the count
// of a decoding answers: the work never holds more than it at any moment,
// what the value keeps once read included.
//
// A counting pass may add more than the reader makes and drop less than it
// frees (a tally that is told of a block it does not make, or not told of a
// free, only counts more); it never adds less or drops more.

#include <algorithm>
#include <cstddef>
#include <string>

#include "corvane-core/memory/heap_size.hpp"

namespace corvane::core::encoding {

class HeapTally {
 public:
  // A block of `bytes` made.
  void add(std::size_t bytes) noexcept {
    now_ += bytes;
    peak_ = std::max(peak_, now_);
  }
  // A block of `bytes` freed.
  void drop(std::size_t bytes) noexcept { now_ -= std::min(bytes, now_); }
  // Everything made since now() was `mark` freed again (a reader's attempt
  // that failed and was thrown away).
  void release_to(std::size_t mark) noexcept { now_ = std::min(now_, mark); }

  // A stretch of work beside which something is held throughout, whose size
  // is known only once the stretch is counted (a JSON text's scratch string,
  // found as its strings are read): open it, count the work, then close it
  // with that size.
  [[nodiscard]] std::size_t open_stretch() noexcept {
    const std::size_t before = peak_;
    peak_ = now_;
    return before;
  }
  void close_stretch(std::size_t before, std::size_t held_throughout) noexcept {
    peak_ = std::max(before, peak_ + held_throughout);
  }

  [[nodiscard]] std::size_t now() const noexcept { return now_; }
  [[nodiscard]] std::size_t peak() const noexcept { return peak_; }

 private:
  std::size_t now_ = 0;
  std::size_t peak_ = 0;
};

// A std::vector filled one element at a time (push_back, emplace_back), as
// the standard library grows it: full, it moves to storage of twice its
// capacity (one element from empty), and while it moves it holds the old
// storage and the new at once. The elements move, so a grown list never
// holds two copies of what they hold.
class GrowingList {
 public:
  // `capacity`: what was reserved ahead, already on the tally.
  explicit GrowingList(std::size_t element_size, std::size_t capacity = 0) noexcept
      : element_size_(element_size), capacity_(capacity) {}

  // One element more: the tally makes the new storage before it frees the
  // old one.
  void push(HeapTally& heap) noexcept {
    if (size_ == capacity_) {
      const std::size_t grown = capacity_ == 0 ? 1 : 2 * capacity_;
      heap.add(storage(grown));
      heap.drop(storage(capacity_));
      capacity_ = grown;
    }
    ++size_;
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // What the storage holds now.
  [[nodiscard]] std::size_t held() const noexcept { return storage(capacity_); }

 private:
  [[nodiscard]] std::size_t storage(std::size_t capacity) const noexcept {
    return memory::heap::vector_storage(capacity, element_size_);
  }
  std::size_t element_size_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// A std::unordered_map or unordered_set filled one entry at a time: a node
// for each entry, and buckets that grow to keep the load at most one. Where
// the table rehashes it holds its old buckets (fewer than its entries) and
// the new ones (memory::heap::hash_buckets) at once; the tally holds that
// much from the start and gives the old part back once the table is full.
class GrowingHashTable {
 public:
  explicit GrowingHashTable(std::size_t node_bytes) noexcept : node_bytes_(node_bytes) {}

  void insert(HeapTally& heap) noexcept {
    ++size_;
    heap.add(node_bytes_);
    const std::size_t buckets = rehashing(size_);
    heap.add(buckets - buckets_);
    buckets_ = buckets;
  }
  // The table filled: what it holds from now on.
  void settle(HeapTally& heap) noexcept {
    const std::size_t settled = size_ == 0 ? 0 : memory::heap::hash_buckets(size_);
    heap.drop(buckets_ - settled);
    buckets_ = settled;
  }
  // What the whole table holds now.
  [[nodiscard]] std::size_t held() const noexcept { return size_ * node_bytes_ + buckets_; }

 private:
  // Old and new buckets of a table of `entries` while it rehashes; grows
  // with `entries`.
  [[nodiscard]] static std::size_t rehashing(std::size_t entries) noexcept {
    return memory::heap::block(entries * sizeof(void*)) + memory::heap::hash_buckets(entries);
  }
  std::size_t node_bytes_;
  std::size_t size_ = 0;
  std::size_t buckets_ = 0;
};

// What a reader's error holds at most (an alternative of an untagged
// enumeration that did not read holds one until it is thrown away, a text
// that does not parse answers one): the error's block and a message of
// `length` bytes, twice, as an error is copied on its way out while the
// original lives; and, while it is made, what formatting held beside it
// (the texts it was made of, and its buffer, which grows past 500 bytes).
[[nodiscard]] constexpr std::size_t error_footprint(std::size_t length) noexcept {
  const std::size_t text = memory::heap::block(length + 1);
  return 2 * memory::heap::block(sizeof(std::string) + 3 * sizeof(std::size_t)) + (length < 500 ? 3 : 6) * text;
}

}  // namespace corvane::core::encoding
