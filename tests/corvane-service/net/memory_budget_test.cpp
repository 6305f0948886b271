// The process-wide memory budget on its own: first come first served,
// cancelled and timed-out waiters, refusal of more than the whole budget,
// grants giving their bytes back.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane-service/net/memory_budget.hpp"

namespace corvane::service::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLimit = kMinimumMemoryBudget;
// The sizes below are in sixteenths of the budget.
constexpr std::size_t kUnit = kLimit / 16;

// What happened to one waiter.
struct Outcome {
  std::optional<MemoryBudget::Grant> grant;
  std::optional<BudgetRefusal> refusal;
  bool done = false;
};

std::string describe(const Outcome& o) {
  if (!o.done) return "waiting";
  if (o.grant) return "granted";
  switch (*o.refusal) {
    case BudgetRefusal::TooLarge: return "too large";
    case BudgetRefusal::TimedOut: return "timed out";
    case BudgetRefusal::Cancelled: return "cancelled";
    case BudgetRefusal::Busy: return "busy";
  }
  return "?";
}

// Runs `io` until every waiter is done (for at most five seconds); what
// each came to, in the order they came.
std::vector<std::string> settled(asio::io_context& io, const std::vector<Outcome>& outcomes) {
  const auto until = Clock::now() + 5s;
  auto all_done = [&] { return std::ranges::all_of(outcomes, [](const Outcome& o) { return o.done; }); };
  while (!all_done() && Clock::now() < until) io.run_for(10ms);
  std::vector<std::string> got;
  for (const auto& o : outcomes) got.push_back(describe(o));
  return got;
}

TEST(MemoryBudget, WaitersAreServedInTheOrderTheyCame) {
  struct Waiter {
    std::size_t bytes;
    std::chrono::milliseconds deadline = 5s;
    bool cancelled = false;
  };
  struct Case {
    const char* what;
    std::size_t held;  // granted before the waiters come, given back after
    std::vector<Waiter> waiters;
    std::vector<std::string> outcomes;     // each waiter's, in the order they came
    std::vector<std::size_t> grant_order;  // the waiters granted, in the order granted
  };
  const Case cases[] = {
      // The second would fit at once, but waits behind the first.
      {"first come first served", 12 * kUnit, {{8 * kUnit}, {1 * kUnit}}, {"granted", "granted"}, {0, 1}},
      {"a cancelled waiter lets those behind it through",
       12 * kUnit,
       {{8 * kUnit, 5s, true}, {1 * kUnit}},
       {"cancelled", "granted"},
       {1}},
      {"a waiter out of time lets those behind it through",
       12 * kUnit,
       {{8 * kUnit, 30ms}, {1 * kUnit}},
       {"timed out", "granted"},
       {1}},
      // The fourth does not fit beside the three before it, which keep theirs.
      {"waiters that fit are granted together, the next waits",
       kLimit,
       {{4 * kUnit}, {4 * kUnit}, {4 * kUnit}, {8 * kUnit, 300ms}},
       {"granted", "granted", "granted", "timed out"},
       {0, 1, 2}},
      {"more than the whole budget is refused at once", 0, {{kLimit + 1}}, {"too large"}, {}},
      {"the whole budget can be had", 0, {{kLimit}}, {"granted"}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = MemoryBudget::create(kLimit);
    std::optional<MemoryBudget::Grant> held;
    if (c.held != 0) {
      held = budget->try_acquire(c.held);
      ASSERT_TRUE(held);
    }
    asio::io_context io;
    std::vector<Outcome> outcomes(c.waiters.size());
    std::vector<std::size_t> order;
    std::vector<asio::cancellation_signal> signals(c.waiters.size());
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      const auto& w = c.waiters[i];
      asio::co_spawn(
          io,
          [](std::shared_ptr<MemoryBudget> b, Waiter w, Outcome& out, std::vector<std::size_t>& order,
             std::size_t i) -> asio::awaitable<void> {
            auto got = co_await b->acquire(w.bytes, Clock::now() + w.deadline);
            out.done = true;
            if (got) {
              out.grant = std::move(*got);
              order.push_back(i);
            } else {
              out.refusal = got.error();
            }
          }(budget, w, outcomes[i], order, i),
          asio::bind_cancellation_slot(signals[i].slot(), asio::detached));
    }
    io.poll();
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      if (c.waiters[i].cancelled) signals[i].emit(asio::cancellation_type::all);
    }
    io.poll();
    io.run_for(100ms);  // short deadlines pass while the first bytes are held
    held.reset();
    EXPECT_EQ(settled(io, outcomes), c.outcomes);
    EXPECT_EQ(order, c.grant_order);
    EXPECT_LE(budget->peak(), kLimit);
    EXPECT_EQ(budget->waiting(), 0u);
    outcomes.clear();
    EXPECT_EQ(budget->in_use(), 0u);
  }
}

TEST(MemoryBudget, GrantsGiveBackWhatTheyHold) {
  auto budget = MemoryBudget::create(kLimit);
  auto first = budget->try_acquire(10 * kUnit);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget->try_acquire(7 * kUnit));
  first->shrink_to(4 * kUnit);
  EXPECT_EQ(budget->in_use(), 4 * kUnit);
  first->shrink_to(6 * kUnit);  // growing is not giving back
  EXPECT_EQ(first->size(), 4 * kUnit);

  MemoryBudget::Grant moved = std::move(*first);
  EXPECT_EQ(first->size(), 0u);
  EXPECT_EQ(moved.size(), 4 * kUnit);
  auto second = budget->try_acquire(12 * kUnit);
  ASSERT_TRUE(second);
  moved = std::move(*second);  // the 4 MiB it held go back
  EXPECT_EQ(budget->in_use(), 12 * kUnit);
  moved.reset();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_EQ(budget->peak(), 16 * kUnit);

  // A budget never goes below the minimum.
  EXPECT_EQ(MemoryBudget::create(1)->limit(), kMinimumMemoryBudget);
}

// A waiter whose executor went away with it still queued kept its place for
// ever: every later waiter stayed behind it, and giving bytes back woke a
// timer on a context that no longer existed.
TEST(MemoryBudget, AWaiterDroppedWithItsExecutorLeavesTheQueue) {
  auto budget = MemoryBudget::create(kLimit);
  auto held = budget->try_acquire(kLimit);
  ASSERT_TRUE(held);
  {
    asio::io_context gone;
    asio::co_spawn(
        gone, [](std::shared_ptr<MemoryBudget> b) -> asio::awaitable<void> {
          (void)co_await b->acquire(kMiB, Clock::now() + 60s);
        }(budget),
        asio::detached);
    gone.poll();
    EXPECT_EQ(budget->waiting(), 1u);
  }
  EXPECT_EQ(budget->waiting(), 0u);
  held->reset();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(budget->try_acquire(kLimit));
}

// Memory built while answering (a page read from the store, an answer's
// text) was charged at once, past the limit if need be: many small requests
// with large answers took the process far past its budget. It is now taken
// only while it fits under the limit, whoever waits.
TEST(MemoryBudget, MemoryThatGrowsIsTakenOnlyUnderTheLimit) {
  auto budget = MemoryBudget::create(kLimit);
  auto built = budget->empty_grant();
  EXPECT_TRUE(built.try_raise_to(12 * kUnit));
  EXPECT_TRUE(built.try_raise_to(6 * kUnit));  // raising is never giving back
  EXPECT_EQ(built.size(), 12 * kUnit);

  // A waiter does not hold back work already under way.
  asio::io_context io;
  Outcome waiter;
  asio::co_spawn(
      io,
      [](std::shared_ptr<MemoryBudget> b, Outcome& out) -> asio::awaitable<void> {
        auto got = co_await b->acquire(8 * kUnit, Clock::now() + 5s);
        out.done = true;
        if (got) out.grant = std::move(*got);
      }(budget, waiter),
      asio::detached);
  io.run_for(20ms);
  EXPECT_EQ(describe(waiter), "waiting");
  EXPECT_TRUE(built.try_raise_to(16 * kUnit));
  EXPECT_FALSE(built.try_raise_to(16 * kUnit + 1));  // never past the limit
  EXPECT_EQ(built.size(), 16 * kUnit);

  built.shrink_to(8 * kUnit);
  const auto until = Clock::now() + 5s;
  while (!waiter.done && Clock::now() < until) io.run_for(10ms);
  EXPECT_EQ(describe(waiter), "granted");
  EXPECT_EQ(budget->peak(), kLimit);

  MemoryBudget::Grant unbound;  // from no budget: holds nothing
  EXPECT_FALSE(unbound.try_raise_to(kUnit));
  EXPECT_EQ(unbound.size(), 0u);
  waiter = {};
  built.reset();
  EXPECT_EQ(budget->in_use(), 0u);
}

// A connection that holds part of a request (its text) may wait for more
// (its parsed form). Two such waiters could each hold what the other needs
// and wait for ever: a waiter holding memory is let into the queue only
// when every waiter can still be served once the memory not held by
// waiters comes back, and is refused at once (busy) otherwise.
TEST(MemoryBudget, AWaiterHoldingMemoryIsRefusedWhenWaitingCouldHoldUpWaitersForEver) {
  struct Waiter {
    std::size_t held;   // held from the budget while it waits
    std::size_t bytes;  // more, waited for
  };
  struct Case {
    const char* what;
    std::size_t busy;  // held by work that is not waiting, given back later
    std::vector<Waiter> waiters;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"each can be served in turn",
       8 * kUnit,
       {{4 * kUnit, 6 * kUnit}, {2 * kUnit, 4 * kUnit}},
       {"granted", "granted"}},
      // The first needs 8 beside the 12 the two of them hold: never free
      // while the second waits.
      {"a holder that would block the one before it is busy",
       2 * kUnit,
       {{6 * kUnit, 8 * kUnit}, {6 * kUnit, 2 * kUnit}},
       {"granted", "busy"}},
      {"a waiter holding nothing is never busy",
       4 * kUnit,
       {{8 * kUnit, 8 * kUnit}, {0, 8 * kUnit}},
       {"granted", "granted"}},
      {"more than the budget with what is held is too large", 0, {{10 * kUnit, 7 * kUnit}}, {"too large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = MemoryBudget::create(kLimit);
    std::vector<MemoryBudget::Grant> held;
    for (const auto& w : c.waiters) {
      auto grant = budget->try_acquire(w.held);
      ASSERT_TRUE(grant);
      held.push_back(std::move(*grant));
    }
    std::optional<MemoryBudget::Grant> busy;
    if (c.busy != 0) busy = budget->try_acquire(c.busy);
    asio::io_context io;
    std::vector<Outcome> outcomes(c.waiters.size());
    for (std::size_t i = 0; i < c.waiters.size(); ++i) {
      asio::co_spawn(
          io,
          [](std::shared_ptr<MemoryBudget> b, Waiter w, Outcome& out,
             MemoryBudget::Grant& holding) -> asio::awaitable<void> {
            auto got = co_await b->acquire(w.bytes, Clock::now() + 5s, w.held);
            out.done = true;
            // Served, its request runs; refused, it is answered: either
            // way it gives everything back.
            holding.reset();
            if (!got) {
              out.refusal = got.error();
              co_return;
            }
            out.grant = std::move(*got);
            out.grant->reset();
          }(budget, c.waiters[i], outcomes[i], held[i]),
          asio::detached);
      io.poll();
    }
    busy.reset();
    EXPECT_EQ(settled(io, outcomes), c.outcomes);
    EXPECT_LE(budget->peak(), kLimit);
  }
}

}  // namespace
}  // namespace corvane::service::net
