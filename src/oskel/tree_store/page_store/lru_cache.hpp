#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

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
    auto it = map_.find(key);
    if (it != map_.end()) {
      std::optional<T> old(std::move(it->second.value));
      it->second.value = std::move(value);
      it->second.second_chance.store(false, std::memory_order_relaxed);
      return old;
    }
    map_.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(value)));
    queue_.push_back(key);
    return std::nullopt;
  }

  const T* get(std::uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  T* get_mut(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  std::optional<T> remove(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<T> value(std::move(it->second.value));
    map_.erase(it);
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const std::uint64_t front = queue_.front();
        queue_.pop_front();
        auto live = map_.find(front);
        if (live != map_.end()) {
          live->second.second_chance.store(false, std::memory_order_relaxed);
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
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const std::uint64_t key = queue_.front();
      queue_.pop_front();
      auto it = map_.find(key);
      if (it == map_.end()) continue;
      bool expected = true;
      if (it->second.second_chance.compare_exchange_strong(expected, false, std::memory_order_relaxed)) {
        queue_.push_back(key);
        continue;
      }
      std::pair<std::uint64_t, T> out(key, std::move(it->second.value));
      map_.erase(it);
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
    for (auto& [key, entry] : map_) f(key, entry.value);
  }

 private:
  struct Entry {
    explicit Entry(T v) : value(std::move(v)) {}
    T value;
    mutable std::atomic<bool> second_chance{false};
  };

  std::deque<std::uint64_t> queue_;
  std::unordered_map<std::uint64_t, Entry> map_;
};

}  // namespace oskel::tree_store::page_store
