#pragma once

// The first `capacity` items of a stream in a sort order, chosen while the
// stream goes by: a query page is built holding at most offset + limit
// candidates, never every match.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::store {

// Keeps the items that a stable sort of everything offered by `before`
// would put first, at most `capacity` of them. Items that `before` ranks
// equal keep the order in which they were offered.
template <class T, class Before>
class BoundedSelection {
 public:
  BoundedSelection(std::uint64_t capacity, Before before) : capacity_(capacity), before_(std::move(before)) {}

  void offer(T item) {
    const std::uint64_t arrival = offered_++;
    if (capacity_ == 0) return;
    Slot slot{std::move(item), arrival};
    if (kept_.size() < capacity_) {
      kept_.push_back(std::move(slot));
      std::push_heap(kept_.begin(), kept_.end(), ranks_first());
      return;
    }
    // Full: the new item displaces the last kept one only if it sorts
    // before it; on a tie the earlier arrival stays.
    if (!ranks_first()(slot, kept_.front())) return;
    std::pop_heap(kept_.begin(), kept_.end(), ranks_first());
    kept_.back() = std::move(slot);
    std::push_heap(kept_.begin(), kept_.end(), ranks_first());
  }

  // How many items were offered, kept or not.
  [[nodiscard]] std::uint64_t offered() const noexcept { return offered_; }

  // The kept items, first in the order first.
  [[nodiscard]] std::vector<T> take() && {
    std::sort_heap(kept_.begin(), kept_.end(), ranks_first());
    std::vector<T> out;
    out.reserve(kept_.size());
    for (auto& slot : kept_) out.push_back(std::move(slot.item));
    kept_.clear();
    return out;
  }

 private:
  struct Slot {
    T item;
    std::uint64_t arrival;  // ties go to the earlier arrival
  };

  // The heap's order: the front is the kept item that sorts last.
  [[nodiscard]] auto ranks_first() const {
    return [this](const Slot& a, const Slot& b) {
      if (before_(a.item, b.item)) return true;
      if (before_(b.item, a.item)) return false;
      return a.arrival < b.arrival;
    };
  }

  std::uint64_t capacity_;
  Before before_;
  std::uint64_t offered_ = 0;
  std::vector<Slot> kept_;  // a heap on ranks_first() while offering
};

}  // namespace corvane::store
