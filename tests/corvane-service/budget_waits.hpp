#pragma once

// Waiting on the memory budget in the listener tests.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane-service/net/memory_budget.hpp"
#include "encoding/heap_held.hpp"

namespace corvane::service::testing {

// Waits (boundedly) until `ready` holds; answers whether it does.
template <class Ready>
bool eventually(Ready ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ready();
}

// The process's heap, as the allocator counts it, when the mark was made.
class HeapMark {
 public:
  HeapMark() : at_(corvane::testing::heap_in_use()) {}
  // What the heap holds beyond the mark now; none where the allocator keeps
  // no count.
  [[nodiscard]] std::optional<std::size_t> grown() const {
    const auto now = corvane::testing::heap_in_use();
    if (!at_ || !now) return std::nullopt;
    return *now > *at_ ? *now - *at_ : 0;
  }

 private:
  std::optional<std::size_t> at_;
};

// What a test and its log may come to hold between a mark and a check,
// beside what the server holds.
inline constexpr std::size_t kHeapMargin = 256 * 1024;

// The budget's own count never passes its limit, so it cannot show that
// the budget was not kept: a connection that holds memory without drawing
// it (a buffer grown before its bytes are held, one kept after what it held
// was given back) takes the process past its budget all the same. This
// compares what the process holds since `mark` with what `budget` has
// drawn now and what `connections` open connections hold outside it
// (`outside` each: their allowance, buffers and tasks), waiting (boundedly)
// for what the server is letting go of.
inline void expect_held_within_drawn(const HeapMark& mark, const net::MemoryBudget& budget, std::size_t connections,
                                     std::size_t outside) {
  if (!mark.grown()) return;
  const auto within = [&] { return *mark.grown() <= budget.in_use() + connections * outside + kHeapMargin; };
  EXPECT_TRUE(eventually(within)) << "the heap grew by " << *mark.grown() << " bytes since the mark, the budget has "
                                  << budget.in_use() << " drawn, " << connections << " connections";
}

// All of the budget comes back.
inline void expect_given_back(const net::MemoryBudget& budget) {
  EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

// `count` connections of which all but the last hold `budget` and the last
// waits for it: `finish(i)` sends the rest of connection i and checks its
// answer. While they wait the process holds no more than they drew (`mark`
// made before they were opened, `outside` held by each of `connections`
// open connections outside the budget). Done with the first, the waiting
// one gets its bytes; then all finish, and all of the budget comes back.
template <class Finish>
void finish_first_then_waiting(net::MemoryBudget& budget, std::size_t count, Finish finish, const HeapMark& mark,
                               std::size_t connections, std::size_t outside) {
  expect_held_within_drawn(mark, budget, connections, outside);
  finish(0);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 0; }));
  finish(count - 1);
  for (std::size_t i = 1; i + 1 < count; ++i) finish(i);
  expect_given_back(budget);
}

// Someone else ahead of the connections in the budget's queue, holding
// memory already: it waits for `bytes` more beside the `held` it holds, on
// a thread of its own, and gives them back as soon as they are granted. A
// connection that holds memory and whose wait behind it could not end is
// refused at once ("busy").
class HolderAhead {
 public:
  HolderAhead(std::shared_ptr<net::MemoryBudget> budget, std::size_t bytes, std::size_t held) {
    boost::asio::co_spawn(
        io_,
        [](std::shared_ptr<net::MemoryBudget> b, std::size_t n, std::size_t h) -> boost::asio::awaitable<void> {
          auto grant = co_await b->acquire(n, net::MemoryBudget::Clock::now() + std::chrono::minutes(10), h);
          EXPECT_TRUE(grant) << "the holder ahead was refused";
        }(std::move(budget), bytes, held),
        boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  HolderAhead(const HolderAhead&) = delete;
  HolderAhead& operator=(const HolderAhead&) = delete;
  // A holder still waiting leaves the queue.
  ~HolderAhead() {
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
};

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

// The figure a refusal past the whole budget names ("… needs [at least] N
// bytes of memory, more than the server's budget of M"): what was too
// large. 0 when the text says no such thing.
inline std::size_t needed_figure(std::string_view text) {
  if (text.find("more than the server's budget of ") == std::string_view::npos) return 0;
  auto at = text.find("needs ");
  if (at == std::string_view::npos) return 0;
  text.remove_prefix(at + 6);
  if (text.starts_with("at least ")) text.remove_prefix(9);
  std::size_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace corvane::service::testing
