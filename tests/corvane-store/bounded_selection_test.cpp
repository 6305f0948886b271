#include "corvane-store/bounded_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvane::store {
namespace {

// An item that counts how many of its kind are alive at once.
struct Tracked {
  static inline int alive = 0;
  static inline int peak = 0;
  int key = 0;
  int label = 0;  // the place it was offered in
  Tracked(int k, int l) : key(k), label(l) { grow(); }
  Tracked(const Tracked& o) : key(o.key), label(o.label) { grow(); }
  Tracked(Tracked&& o) noexcept : key(o.key), label(o.label) { grow(); }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { --alive; }
  static void grow() { peak = std::max(peak, ++alive); }
};

// The selection must answer what a stable sort of everything offered puts
// first, ties in the order offered, while holding no more than its capacity:
// a page built from a large scan must not keep every match in memory.
TEST(BoundedSelection, KeepsTheStableSortsLeadingItemsHoldingOnlyItsCapacity) {
  std::vector<int> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back((i * 7919) % 13);  // many ties, no order
  const auto before = [](const Tracked& a, const Tracked& b) { return a.key > b.key; };
  for (const std::uint64_t capacity : {0u, 1u, 7u, 100u, 999u, 1000u, 5000u}) {
    Tracked::alive = 0;
    Tracked::peak = 0;
    std::vector<int> expected;
    {
      std::vector<Tracked> all;
      for (int i = 0; i < 1000; ++i) all.emplace_back(keys[static_cast<std::size_t>(i)], i);
      // A stable sort: ties in the order offered.
      std::sort(all.begin(), all.end(), [&](const Tracked& a, const Tracked& b) {
        return before(a, b) || (!before(b, a) && a.label < b.label);
      });
      for (std::size_t i = 0; i < std::min<std::size_t>(capacity, all.size()); ++i) expected.push_back(all[i].label);
    }
    Tracked::alive = 0;
    Tracked::peak = 0;
    core::memory::Taken uncounted(core::memory::unlimited());
    BoundedSelection<Tracked, decltype(before)> selection(capacity, before, uncounted);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(selection.offer(Tracked(keys[static_cast<std::size_t>(i)], i)));
    EXPECT_EQ(selection.offered(), 1000u);
    // The kept items (twice over while the vector grows), plus the one
    // offered, its slot and the heap's spare: never every item offered.
    EXPECT_LE(static_cast<std::uint64_t>(Tracked::peak), 2 * std::min<std::uint64_t>(capacity, 1000) + 3) << capacity;
    std::vector<int> got;
    for (const auto& t : std::move(selection).take()) got.push_back(t.label);
    EXPECT_EQ(got, expected) << capacity;
  }
}

}  // namespace
}  // namespace corvane::store
