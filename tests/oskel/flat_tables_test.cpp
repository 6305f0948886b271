/*
 * Runs the same seeded random operations on a flat table and on a standard ordered container, and
 * demands equal answers and sizes at each step. The fixed seeds make a failing step repeatable.
 * Walks with for_each compare the whole contents, and each test ends by clearing its table and
 * looking up a key.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "oskel/tree_store/page_store/offset_map.hpp"
#include "oskel/tree_store/page_store/page_set.hpp"

namespace oskel::tree_store::page_store {
namespace {

// Both tables delete by shifting later members of a probe run back. A small
// key space with many collisions and wrap-arounds, driven against an ordered
// reference, catches a member lost or duplicated by a wrong shift.
TEST(PageSet, MatchesAReferenceSetUnderChurn) {
  std::mt19937 rng(7);
  PageSet set;
  std::set<std::uint64_t> model;
  for (int step = 0; step < 200000; ++step) {
    // 3 * 200 * 3 gives 1800 possible pages, so 200000 steps hit the same keys again and again,
    // duplicates and absent ones included.
    const PageNumber page(rng() % 3, rng() % 200, static_cast<std::uint8_t>(rng() % 3));
    const std::uint64_t key = page.to_u64();
    switch (rng() % 3) {
      case 0:
        ASSERT_EQ(set.insert(page), model.insert(key).second);
        break;
      case 1:
        ASSERT_EQ(set.erase(page), model.erase(key) == 1);
        break;
      default:
        ASSERT_EQ(set.contains(page), model.contains(key));
    }
    ASSERT_EQ(set.size(), model.size());
    // Runs four times, the last at step 199999. Inserting into seen fails if the walk yields a
    // page twice.
    if (step % 50000 == 49999) {
      std::set<std::uint64_t> seen;
      set.for_each([&](PageNumber p) { EXPECT_TRUE(seen.insert(p.to_u64()).second); });
      EXPECT_EQ(seen, model);
    }
  }
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(PageNumber(0, 1, 0)));
  EXPECT_TRUE(set.insert(PageNumber(0, 1, 0)));
}

TEST(OffsetMap, MatchesAReferenceMapUnderChurn) {
  std::mt19937 rng(11);
  OffsetMap<int> map;
  std::map<std::uint64_t, int> model;
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t key = (rng() % 300) * 4096;
    auto* e = map.find(key);
    const auto it = model.find(key);
    ASSERT_EQ(e != nullptr, it != model.end());
    if (e != nullptr) {
      ASSERT_EQ(e->value, it->second);
    }
    if (rng() % 2 == 0) {
      if (e == nullptr) {
        // Reached only after find has missed, so the key is never inserted twice.
        map.insert_new(key, step);
        model[key] = step;
      }
    } else if (e != nullptr) {
      // The entry pointer comes from this step's find, and nothing has changed the map since.
      map.erase(e);
      model.erase(it);
    }
    ASSERT_EQ(map.size(), model.size());
  }
  std::map<std::uint64_t, int> seen;
  map.for_each([&](std::uint64_t k, int& v) { seen[k] = v; });
  EXPECT_EQ(seen, model);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(0), nullptr);
}

}  // namespace
}  // namespace oskel::tree_store::page_store
