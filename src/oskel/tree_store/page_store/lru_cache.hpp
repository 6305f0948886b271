#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "oskel/tree_store/page_store/offset_map.hpp"

namespace oskel::tree_store::page_store {

//! A map with second-chance eviction. `queue_` holds keys in order of first
//! insertion, and may also hold stale keys of removed entries; `remove`
//! cycles two keys whenever the queue grows past twice the live entries, so it
//! stays within about that bound.
//!
//! Not synchronised: the owner locks it. `get` only sets an atomic flag, so
//! concurrent `get`s under a shared lock are fine.
template <typename T>
class LRUCache {
 public:
  //! A new key goes to the back with its flag clear. An existing key keeps its
  //! place, gets the value with its flag cleared, and the old value comes back.
  std::optional<T> insert(std::uint64_t key, T value) {
    if (auto* e = map_.find(key)) {
      std::optional<T> old(std::move(e->value));
      e->value = std::move(value);
      e->flag.store(false, std::memory_order_relaxed);
      return old;
    }
    map_.insert_new(key, std::move(value));
    queue_.push_back(key);
    return std::nullopt;
  }

  //! Adds a key that must not be present, with its flag set as if it had been
  //! read right after: `insert` then `get_mut` in one lookup.
  T& insert_accessed(std::uint64_t key, T value) {
    OSKEL_ASSERT(map_.find(key) == nullptr);
    auto& e = map_.insert_new(key, std::move(value));
    e.flag.store(true, std::memory_order_relaxed);
    queue_.push_back(key);
    return e.value;
  }

  const T* get(std::uint64_t key) const {
    auto* e = map_.find(key);
    if (e == nullptr) return nullptr;
    // A flag already set is left alone: hot pages are read by many threads
    // at once, and a store would take the line from every other core.
    if (!e->flag.load(std::memory_order_relaxed)) e->flag.store(true, std::memory_order_relaxed);
    return &e->value;
  }

  T* get_mut(std::uint64_t key) {
    auto* e = map_.find(key);
    if (e == nullptr) return nullptr;
    e->flag.store(true, std::memory_order_relaxed);
    return &e->value;
  }

  std::optional<T> remove(std::uint64_t key) {
    auto* e = map_.find(key);
    if (e == nullptr) return std::nullopt;
    std::optional<T> value(std::move(e->value));
    map_.erase(e);
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const std::uint64_t front = queue_.front();
        queue_.pop_front();
        if (auto* live = map_.find(front)) {
          live->flag.store(false, std::memory_order_relaxed);
          queue_.push_back(front);
        }
      }
    }
    return value;
  }

  //! The oldest entry whose flag is clear; flagged entries are passed over
  //! once (flag cleared, key moved to the back).
  std::optional<std::pair<std::uint64_t, T>> pop_lowest_priority() {
    if (queue_.empty()) return std::nullopt;
    if (map_.size() == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const std::uint64_t key = queue_.front();
      queue_.pop_front();
      auto* e = map_.find(key);
      if (e == nullptr) continue;
      bool expected = true;
      if (e->flag.compare_exchange_strong(expected, false, std::memory_order_relaxed)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<std::uint64_t, T> out(key, std::move(e->value));
      map_.erase(e);
      return out;
    }
    return std::nullopt;
  }

  void clear() {
    map_.clear();
    queue_.clear();
  }

  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] std::size_t queue_len() const { return queue_.size(); }

  //! Visits every entry in the map's order.
  template <typename F>
  void for_each(F&& f) {
    map_.for_each(std::forward<F>(f));
  }

 private:
  std::deque<std::uint64_t> queue_;
  OffsetMap<T> map_;
};

}  // namespace oskel::tree_store::page_store
