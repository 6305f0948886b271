#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "corvane-core/memory/heap_size.hpp"

namespace corvane::store {

// An open-addressed hash table of pointers to items, each found by a text
// the item owns. `KeyOf(const T&)` answers that text; it must stay valid and
// unchanged while the item is in the table. The table never owns the items.
//
// A slot keeps the key's full hash and its address beside the pointer, so a
// lookup reads one slot, then the key's bytes and the item at once — there
// is no chain of nodes to follow. Linear probing with backward-shift
// deletion keeps every probe sequence free of holes; the table doubles when
// it is half full.
template <class T, auto KeyOf>
class TextTable {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // The heap bytes of the slots; the items are their owner's to count.
  [[nodiscard]] std::size_t slot_bytes() const noexcept {
    return core::memory::heap::vector_storage(slots_.capacity(), sizeof(Slot));
  }

  [[nodiscard]] T* find(std::string_view key) const noexcept {
    if (size_ == 0) return nullptr;
    const std::uint64_t h = hash(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.item == nullptr) return nullptr;
      if (s.hash == h) {
        __builtin_prefetch(s.item);
        if (std::string_view(s.key, s.len) == key) return s.item;
      }
    }
  }

  // Starts loading the slot where a lookup of the key begins, so that the
  // lookups of several tables can wait for memory together.
  void prefetch(std::string_view key) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash(key) & mask_]);
  }

  // REQUIRES: no item with an equal key is in the table. When it throws
  // (the table could not grow), the table is unchanged.
  void insert(T* item) {
    assert(item != nullptr && find(KeyOf(*item)) == nullptr);
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::string_view key = KeyOf(*item);
    place(Slot{hash(key), key.data(), key.size(), item});
    ++size_;
  }

  // Takes the item with this key out of the table and answers it, or null.
  T* erase(std::string_view key) noexcept {
    if (size_ == 0) return nullptr;
    const std::uint64_t h = hash(key);
    std::size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.item == nullptr) return nullptr;
      if (s.hash == h && std::string_view(s.key, s.len) == key) break;
    }
    T* found = slots_[i].item;
    // Shift later members of the probe run back into the hole, as long as
    // that does not move one before its home slot.
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      const Slot& s = slots_[j];
      if (s.item == nullptr) break;
      const std::size_t home = s.hash & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = s;
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    return found;
  }

  // Calls fn(item) for every item, in no particular order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& s : slots_) {
      if (s.item != nullptr) fn(s.item);
    }
  }

  // Forgets every item; the slots stay for the items to come.
  void clear() noexcept {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* key = nullptr;
    std::size_t len = 0;
    T* item = nullptr;  // null: empty
  };

  static std::uint64_t hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

  void place(const Slot& slot) noexcept {
    std::size_t i = slot.hash & mask_;
    while (slots_[i].item != nullptr) i = (i + 1) & mask_;
    slots_[i] = slot;
  }

  // The new slots are allocated before anything changes, so a failed
  // allocation leaves the table as it was.
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.item != nullptr) place(s);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace corvane::store
