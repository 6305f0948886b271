#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "oskel/tree_store/page_store/stripe_lock.hpp"

namespace oskel::tree_store::page_store {
namespace {

// Writers move a value between two plain counters; readers must always see
// the pair whole, and no reader may overlap a writer. Lost exclusion or a
// lost release shows up as a torn pair, an overlap, a wrong total or a hang.
TEST(StripeLock, ExcludesWritersFromReadersAndEachOther) {
  StripeLock lock;
  std::int64_t a = 1000000;
  std::int64_t b = 0;
  std::atomic<int> inside_writers{0};
  std::atomic<int> inside_readers{0};
  std::atomic<bool> broken{false};
  constexpr int WRITERS = 3;
  constexpr int READERS = 4;
  constexpr int ROUNDS = 20000;

  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        std::unique_lock guard(lock);
        if (inside_writers.fetch_add(1) != 0 || inside_readers.load() != 0) broken = true;
        --a;
        ++b;
        inside_writers.fetch_sub(1);
      }
    });
  }
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        std::shared_lock guard(lock);
        inside_readers.fetch_add(1);
        if (inside_writers.load() != 0 || a + b != 1000000) broken = true;
        inside_readers.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(b, WRITERS * ROUNDS);
  EXPECT_EQ(a + b, 1000000);
}

}  // namespace
}  // namespace oskel::tree_store::page_store
