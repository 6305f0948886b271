#pragma once

// The first `capacity` items of a stream in a sort order, chosen while the
// stream goes by: a query page is built holding at most offset + limit
// candidates, never every match.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "corvane-core/memory/allocation.hpp"
#include "corvane-core/memory/allowance.hpp"

namespace corvane::store {

// Keeps the items that a stable sort of everything offered by `before`
// would put first, at most `capacity` of them. Items that `before` ranks
// equal keep the order in which they were offered.
//
// What it holds is paid for from a taken share of an allowance: its slots,
// taken before they are made, and what each kept item holds besides its
// slot, which the item brings already taken and which is given back when the
// item is pushed out or turned away.
template <class T, class Before>
class BoundedSelection {
 public:
  BoundedSelection(std::uint64_t capacity, Before before, core::memory::Taken& taken)
      : capacity_(capacity), before_(std::move(before)), taken_(taken) {}
  BoundedSelection(const BoundedSelection&) = delete;
  BoundedSelection& operator=(const BoundedSelection&) = delete;
  ~BoundedSelection() { release_slots(); }

  // Offers `item`, which holds `held` bytes besides its slot, already taken
  // from the share. False when a slot for it was refused: the item is turned
  // away and the selection is incomplete (its owner stops).
  [[nodiscard]] bool offer(T item, std::size_t held = 0) {
    const std::uint64_t arrival = offered_++;
    if (capacity_ == 0) return turn_away(held);
    Slot slot{std::move(item), arrival, held};
    if (kept_.size() < capacity_) {
      if (!core::memory::room_for_one(kept_, taken_)) {
        turn_away(held);
        return false;
      }
      kept_.push_back(std::move(slot));
      std::push_heap(kept_.begin(), kept_.end(), ranks_first());
      return true;
    }
    // Full: the new item displaces the last kept one only if it sorts
    // before it; on a tie the earlier arrival stays.
    if (!ranks_first()(slot, kept_.front())) return turn_away(held);
    std::pop_heap(kept_.begin(), kept_.end(), ranks_first());
    turn_away(kept_.back().held);
    kept_.back() = std::move(slot);
    std::push_heap(kept_.begin(), kept_.end(), ranks_first());
    return true;
  }

  // How many items were offered, kept or not.
  [[nodiscard]] std::uint64_t offered() const noexcept { return offered_; }

  // The kept items, first in the order first (none when their storage was
  // refused).
  [[nodiscard]] std::vector<T> take() && {
    const std::size_t kept = kept_.size();
    auto out = std::move(*this).take(0, kept);
    return out ? std::move(*out) : std::vector<T>();
  }

  // The kept items at places [begin, end) of the order (clamped to what is
  // kept), first in the order first; the rest are dropped and what they
  // held given back, and so are the slots. What the answered items hold
  // stays taken. None when the answer's own storage was refused.
  [[nodiscard]] std::optional<std::vector<T>> take(std::size_t begin, std::size_t end) && {
    std::sort_heap(kept_.begin(), kept_.end(), ranks_first());
    end = std::min(end, kept_.size());
    begin = std::min(begin, end);
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      if (i < begin || i >= end) turn_away(std::exchange(kept_[i].held, 0));
    }
    std::vector<T> out;
    if (!taken_.take(core::memory::heap::vector_storage(end - begin, sizeof(T)))) {
      release_slots();
      return std::nullopt;
    }
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      out.push_back(std::move(kept_[i].item));
      kept_[i].held = 0;  // goes on with the answer
    }
    release_slots();
    return out;
  }

 private:
  struct Slot {
    T item;
    std::uint64_t arrival;  // ties go to the earlier arrival
    std::size_t held;       // taken for what the item holds besides its slot
  };

  // Gives back what an item that is not kept held; answers true.
  bool turn_away(std::size_t held) {
    taken_.give_back(held);
    return true;
  }

  // Frees the slots and gives back their storage and what their items held.
  void release_slots() {
    std::size_t bytes = core::memory::storage_bytes(kept_);
    for (const Slot& slot : kept_) bytes += slot.held;
    kept_.clear();
    kept_.shrink_to_fit();
    taken_.give_back(bytes);
  }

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
  core::memory::Taken& taken_;  // the share paid from
  std::uint64_t offered_ = 0;
  std::vector<Slot> kept_;  // a heap on ranks_first() while offering
};

}  // namespace corvane::store
