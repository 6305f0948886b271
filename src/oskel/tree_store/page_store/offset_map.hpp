#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "oskel/invariant.hpp"

namespace oskel::tree_store::page_store {

//! A hash map from file offsets to values with a per-entry atomic flag, in one
//! flat power-of-two table (open addressing, linear probing, deletion by
//! backward shift). Looking an offset up costs one multiply and usually one
//! cache line, with no division and no node allocation.
//!
//! Entry pointers stay valid until the next insert or erase. Not
//! synchronised: the owner locks it; `find` changes nothing, so concurrent
//! lookups (which may store to an entry's atomic flag) are fine.
template <typename T>
class OffsetMap {
 public:
  struct Entry {
    std::uint64_t key = EMPTY;
    T value{};
    mutable std::atomic<bool> flag{false};
  };

  OffsetMap() = default;
  OffsetMap(const OffsetMap&) = delete;
  OffsetMap& operator=(const OffsetMap&) = delete;

  [[nodiscard]] Entry* find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Entry& e = slots_[i];
      if (e.key == key) return &e;
      if (e.key == EMPTY) return nullptr;
    }
  }

  //! Adds an entry for a key that is not present; its flag starts clear.
  Entry& insert_new(std::uint64_t key, T value) {
    OSKEL_ASSERT(key != EMPTY);
    if (2 * (size_ + 1) > capacity_) grow();
    std::size_t i = home(key);
    while (slots_[i].key != EMPTY) i = (i + 1) & mask_;
    Entry& e = slots_[i];
    e.key = key;
    e.value = std::move(value);
    e.flag.store(false, std::memory_order_relaxed);
    ++size_;
    return e;
  }

  //! Removes an entry found by `find`; its value must have been moved out.
  void erase(Entry* entry) {
    std::size_t hole = static_cast<std::size_t>(entry - slots_.get());
    // Backward shift: pull later members of the probe run into the hole when
    // their home slot does not lie cyclically in (hole, their slot].
    for (std::size_t j = (hole + 1) & mask_; slots_[j].key != EMPTY; j = (j + 1) & mask_) {
      const std::size_t h = home(slots_[j].key);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        move_entry(slots_[j], slots_[hole]);
        hole = j;
      }
    }
    slots_[hole].key = EMPTY;
    slots_[hole].value = T{};
    --size_;
  }

  //! Empties the map; a table grown far past the working size is given back.
  void clear() {
    if (capacity_ > KEEP_SLOTS) {
      slots_.reset();
      capacity_ = 0;
      mask_ = 0;
      shift_ = 64;
    } else {
      for (std::size_t i = 0; i < capacity_ && size_ > 0; ++i) {
        if (slots_[i].key == EMPTY) continue;
        slots_[i].key = EMPTY;
        slots_[i].value = T{};
        --size_;
      }
    }
    size_ = 0;
  }

  [[nodiscard]] std::size_t size() const { return size_; }

  //! Visits every entry in table order.
  template <typename F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < capacity_ && size_ > 0; ++i) {
      if (slots_[i].key != EMPTY) f(slots_[i].key, slots_[i].value);
    }
  }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  static constexpr std::size_t MIN_SLOTS = 16;
  static constexpr std::size_t KEEP_SLOTS = 1024;

  [[nodiscard]] std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  static void move_entry(Entry& from, Entry& to) {
    to.key = from.key;
    to.value = std::move(from.value);
    to.flag.store(from.flag.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? MIN_SLOTS : 2 * capacity_;
    std::unique_ptr<Entry[]> old = std::exchange(slots_, std::make_unique<Entry[]>(capacity));
    const std::size_t old_capacity = capacity_;
    capacity_ = capacity;
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].key == EMPTY) continue;
      std::size_t j = home(old[i].key);
      while (slots_[j].key != EMPTY) j = (j + 1) & mask_;
      move_entry(old[i], slots_[j]);
    }
  }

  std::unique_ptr<Entry[]> slots_;
  std::size_t capacity_ = 0;  // zero or a power of two
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace oskel::tree_store::page_store
