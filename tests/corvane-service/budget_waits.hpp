#pragma once

// Waiting on the memory budget in the listener tests.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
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
// The budget was never exceeded, and all of it comes back.
inline void expect_within_and_given_back(const net::MemoryBudget& budget) {
  EXPECT_LE(budget.peak(), budget.limit());
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

template <class Finish>
void finish_first_then_waiting(net::MemoryBudget& budget, std::size_t count, Finish finish) {
  finish(0);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 0; }));
  finish(count - 1);
  for (std::size_t i = 1; i + 1 < count; ++i) finish(i);
  expect_within_and_given_back(budget);
}

// A JSON-RPC query of every braid, with id "all".
inline constexpr std::string_view kQueryEveryBraid =
    R"({"jsonrpc":"2.0","method":"braid.query","params":{"filter":{"limit":100000000}},"id":"all"})";

// A request of at least `bytes` whose params are a list of empty lists:
// its parsed form holds many times its text. `id` is the id's JSON text.
inline std::string empty_arrays_request(std::size_t bytes, std::string_view id) {
  std::string text = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"x","params":[[])";
  while (text.size() < bytes) text += ",[]";
  return text + "]}";
}

}  // namespace corvane::service::testing
