#pragma once

// Waiting on the memory budget in the listener tests.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "corvane-service/net/memory_budget.hpp"

namespace corvane::service::testing {

// Waits (boundedly) until `ready` holds; answers whether it does.
template <class Ready>
bool eventually(Ready ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ready();
}

// `count` connections of which all but the last hold `budget` and the last
// waits for it: `finish(i)` sends the rest of connection i and checks its
// answer. Done with the first, the waiting one gets its bytes; then all
// finish, the budget was never exceeded, and it is all given back.
template <class Finish>
void finish_first_then_waiting(net::MemoryBudget& budget, std::size_t count, Finish finish) {
  finish(0);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 0; }));
  finish(count - 1);
  for (std::size_t i = 1; i + 1 < count; ++i) finish(i);
  EXPECT_LE(budget.peak(), budget.limit());
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

}  // namespace corvane::service::testing
