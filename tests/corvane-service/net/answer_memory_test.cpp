// An answer's memory: what a builder takes is drawn on its connection, and
// room reserved before a change is made serves the answer's later takes
// even when the budget has been spent meanwhile.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/net/connection_memory.hpp"
#include "corvane-service/net/memory_budget.hpp"

namespace corvane::service::net {
namespace {

constexpr std::size_t kAnswerBudget = kMinimumMemoryBudget;

struct AnswerConnection {
  std::shared_ptr<MemoryBudget> budget = MemoryBudget::create(kAnswerBudget);
  std::shared_ptr<ConnectionMemory> memory = std::make_shared<ConnectionMemory>(budget);
};

// Reserved room must serve later takes after someone else has spent the
// budget: a write whose answer was held must not be answered busy.
TEST(AnswerMemory, ReservedRoomServesLaterTakesWhenTheBudgetIsSpent) {
  AnswerConnection c;
  auto answer = std::make_shared<AnswerMemory>(c.memory);
  ASSERT_TRUE(answer->reserve(4 * kMiB));
  EXPECT_EQ(answer->reserved(), 4 * kMiB);
  auto rest = c.budget->try_acquire(c.budget->limit() - c.budget->in_use());
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(answer->take(3 * kMiB));
  EXPECT_TRUE(answer->take(kMiB));
  EXPECT_FALSE(answer->take(kMiB));  // past what was reserved, the budget is spent
  EXPECT_EQ(answer->reserved(), 0U);
  EXPECT_FALSE(answer->reserve(1)) << "the budget has no room left to reserve";
}

// Room taken and given back again while the change is made (a record
// written and dropped) must stay reserved: trimming what an answer drew
// ahead must not release it.
TEST(AnswerMemory, WhatIsGivenBackWithinTheReservationStaysDrawn) {
  AnswerConnection c;
  auto answer = std::make_shared<AnswerMemory>(c.memory);
  ASSERT_TRUE(answer->reserve(2 * kMiB));
  const std::size_t held = c.memory->holds();
  ASSERT_TRUE(answer->take(kMiB));
  answer->give_back(kMiB);
  EXPECT_EQ(c.memory->holds(), held);
  answer.reset();
  EXPECT_EQ(c.memory->holds(), 0U) << "a dropped answer gives back what it reserved";
}

TEST(AnswerMemory, TextIsHeldByTheFrontEndsPlanOrReservedOnTheAnswer) {
  AnswerConnection c;
  auto answer = std::make_shared<AnswerMemory>(c.memory);
  EXPECT_EQ(answer->hold_text(kMiB), AnswerMemory::TextRoom::Held);
  EXPECT_EQ(answer->reserved(), kMiB);
  std::size_t asked = 0;
  answer->plan_text(
      [&](std::size_t bytes) {
        asked = bytes;
        return AnswerMemory::TextRoom::TooLarge;
      },
      "answer exceeds the limit");
  EXPECT_EQ(answer->hold_text(123), AnswerMemory::TextRoom::TooLarge);
  EXPECT_EQ(asked, 123U);
  EXPECT_EQ(answer->too_large_text(), "answer exceeds the limit");
  EXPECT_FALSE(answer->hold_text(2 * kAnswerBudget) == AnswerMemory::TextRoom::Held);
}

// A take, reservation or text refused was "busy" whatever it asked for,
// though one the whole budget could not hold, with what its connection
// holds already, never passes however often it is retried. Such a refusal
// now names what the connection would have drawn, past the budget; one
// that fits beside what others hold names nothing, and stays "busy". Each
// way of asking, with the budget held elsewhere or not.
TEST(AnswerMemory, ARefusalPastTheWholeBudgetSaysSoAndOneOthersCausedDoesNot) {
  using Ask = bool (*)(AnswerMemory&, const std::shared_ptr<ConnectionMemory>&, std::size_t);
  const struct {
    const char* what;
    Ask ask;
  } asks[] = {
      {"a take", [](AnswerMemory& a, const std::shared_ptr<ConnectionMemory>&, std::size_t n) { return a.take(n); }},
      {"a reservation",
       [](AnswerMemory& a, const std::shared_ptr<ConnectionMemory>&, std::size_t n) { return a.reserve(n); }},
      {"a text held by a plan",
       [](AnswerMemory& a, const std::shared_ptr<ConnectionMemory>& connection, std::size_t n) {
         // The front end holds the text's room on an answer of its own.
         auto room = std::make_shared<AnswerMemory>(connection);
         a.plan_text(
             [room](std::size_t b) {
               return room->reserve(b) ? AnswerMemory::TextRoom::Held : AnswerMemory::TextRoom::Busy;
             },
             "past the limit");
         return a.hold_text(n) == AnswerMemory::TextRoom::Held;
       }},
  };
  for (const auto& a : asks) {
    for (const bool others_hold : {false, true}) {
      SCOPED_TRACE(std::string(a.what) + (others_hold ? ", the budget held by others" : ", the budget free"));
      AnswerConnection c;
      auto answer = std::make_shared<AnswerMemory>(c.memory);
      ASSERT_TRUE(answer->take(8 * kMiB));
      std::optional<MemoryBudget::Grant> others;
      if (others_hold) others = c.budget->try_acquire(c.budget->limit() - 12 * kMiB);
      // Past what is free when others hold the budget; past the budget with
      // what the answer holds when they do not.
      const std::size_t asked = others_hold ? 8 * kMiB : kAnswerBudget - 4 * kMiB;
      EXPECT_FALSE(a.ask(*answer, c.memory, asked));
      const auto why = answer->past_budget();
      if (others_hold) {
        EXPECT_FALSE(why.has_value()) << *why;
      } else {
        ASSERT_TRUE(why.has_value());
        EXPECT_EQ(*why, past_budget_text(8 * kMiB + asked - kConnectionAllowance, kAnswerBudget));
      }
    }
  }
}

}  // namespace
}  // namespace corvane::service::net
