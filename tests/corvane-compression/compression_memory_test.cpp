// A compression draws on its caller's allowance as it grows: refused, it
// stops before it holds much more than the allowance and leaves nothing
// taken; allowed, it leaves taken about what its result holds. What the
// heap holds is counted by this program's own operator new.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane-compression/compression_engine.hpp"
#include "corvane-core/encoding/api.hpp"
#include "encoding/heap_peak_new.hpp"
#include "memory/allowance_run.hpp"
#include "memory/limited_allowance.hpp"
#include "session_fixture.hpp"

namespace corvane::compression {
namespace {

using core::memory::testing::AllowanceRun;
using core::memory::testing::LimitedAllowance;

// Room for what a compression makes outside its takes: the few small
// blocks the allocator counts apart from them (a formatted text, the
// digest's state), never in proportion to the session.
constexpr std::size_t kSlack = 16 * 1024;

CompressionEngine counted_engine() {
  return CompressionEngine(std::make_shared<const factory::BraidFactory>(core::agents::Did("did:ambrel:test")))
      .with_source("corvane");
}

// About 8 MiB of session: 24,000 vertices, each its own agent with a long
// hash; every other one a root, the rest each made from the root before it.
// Planned in levels (many vertices, many open ends, no branch points), so
// compressed to the session's braid, with every agent and root in its
// lists, and a summary.
const Session& large_session() {
  static const Session s = [] {
    Session out = testing::make_session({});
    out.id = "large-session";
    for (int i = 0; i < 24000; ++i) {
      const std::string id = "vertex-" + std::to_string(i) + "-of-a-large-recorded-session";
      std::vector<std::string> parents;
      if (i % 2 == 1) parents.push_back("vertex-" + std::to_string(i - 1) + "-of-a-large-recorded-session");
      out.add_vertex(testing::make_vertex(
          {id, parents, true, "did:key:z6Mk-agent-number-" + std::to_string(i),
           "sha256:" + std::string(56, 'a') + std::to_string(10000000 + i)}));
    }
    return out;
  }();
  return s;
}

// One compression of `session` within `allowance`, counted.
AllowanceRun compress_within(const Session& session, core::memory::Allowance& allowance) {
  const CompressionEngine e = counted_engine();
  // What a first compression makes once for the process (the identifier
  // generator's state) is made before the count starts.
  (void)e.compress(testing::diamond(), core::memory::unlimited());
  return core::memory::testing::run_counted([&] { return e.compress(session, allowance); },
                                            CompressionError::budget_spent());
}

// Fault guarded against: a compression that builds its analysis (the
// resolved graph, the walk, the agents' index) or its braid's lists (one
// entry per agent and per root) before it takes for them, so that a large
// session makes the process hold far more than the budget gave it; or one
// that leaves its analysis taken after it ended.
TEST(CompressionMemory, LargeSessionWithinAGenerousAllowance) {
  const Session& s = large_session();
  EXPECT_GT(core::encoding::to_json_text(s).size(), 7u << 20);
  // Its braid lists every agent and root, and it has a summary.
  {
    auto shape = counted_engine().compress(s, core::memory::unlimited());
    ASSERT_TRUE(shape);
    const auto* multiple = std::get_if<CompressionResult::Multiple>(&shape->value);
    ASSERT_NE(multiple, nullptr);
    ASSERT_EQ(multiple->braids.size(), 1u);
    EXPECT_TRUE(multiple->summary);
    EXPECT_EQ(multiple->braids[0].was_derived_from.size(), 12000u);
    EXPECT_EQ(multiple->braids[0].was_generated_by->was_associated_with.size(), 24000u);
  }

  LimitedAllowance generous;
  const AllowanceRun run = compress_within(s, generous);
  ASSERT_TRUE(run.made);
  // What the result holds stays taken, and only that: the count is at the
  // allocator's block rule, never below what the heap holds for it, and
  // what only the analysis held (hundreds of KiB here) went back.
  EXPECT_GE(generous.taken(), run.held);
  EXPECT_LE(generous.taken(), run.held + kSlack);
  // It never held more than it had taken.
  EXPECT_LE(run.peak, generous.peak() + kSlack);
  EXPECT_FALSE(generous.over_returned());
}

// Fault guarded against: a refused take that leaves the compression going
// on (an overdraft), or that leaves taken what the dropped work held.
TEST(CompressionMemory, LargeSessionRefusedWhereverTheAllowanceEnds) {
  const Session& s = large_session();
  LimitedAllowance generous;
  ASSERT_TRUE(compress_within(s, generous).made);
  const std::size_t needed = generous.peak();
  ASSERT_GT(needed, 2 * 1024 * 1024);

  struct Case {
    std::string label;
    std::size_t limit;
  };
  const Case cases[] = {
      {"nothing", 0},
      {"64 KiB", 64 * 1024},
      {"a quarter of what it needs", needed / 4},
      {"half of what it needs", needed / 2},
      {"all it needs but a byte", needed - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LimitedAllowance small(c.limit);
    const AllowanceRun run = compress_within(s, small);
    EXPECT_FALSE(run.made);
    EXPECT_TRUE(run.spent);
    EXPECT_TRUE(small.refused());
    EXPECT_LE(run.peak, c.limit + kSlack);
    EXPECT_EQ(small.taken(), 0u);
    EXPECT_FALSE(small.over_returned());
  }
  // Exactly what it needs is enough.
  LimitedAllowance exact(needed);
  EXPECT_TRUE(compress_within(s, exact).made);
}

// The error a refused compression answers, which the front ends tell apart
// from every other failure to answer "server busy".
TEST(CompressionMemory, BudgetSpentIsItsOwnError) {
  const CompressionError spent = CompressionError::budget_spent();
  EXPECT_EQ(spent.kind(), CompressionError::Kind::Internal);
  EXPECT_EQ(spent.to_string(), "Internal error: the server's memory budget is spent");
  EXPECT_EQ(CompressionError::of_factory(factory::FactoryError::budget_spent()), spent);
  const auto other = factory::FactoryError::invalid_input("x");
  EXPECT_EQ(CompressionError::of_factory(other), CompressionError(other));
  EXPECT_NE(CompressionError(CompressionError::Kind::Internal, "other"), spent);
}

}  // namespace
}  // namespace corvane::compression
