// The factory's makers of many-entry braids draw on their caller's
// allowance as they build: refused, they stop before they hold much more
// than the allowance and leave nothing taken; allowed, they leave taken
// about what their braids hold. What the heap holds is counted by this
// program's own operator new.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the records' free-form domain values

#include "corvane-factory/braid_factory.hpp"
#include "encoding/heap_peak_new.hpp"
#include "memory/allowance_run.hpp"
#include "memory/limited_allowance.hpp"

namespace corvane::factory {
namespace {

using core::memory::testing::AllowanceRun;
using core::memory::testing::LimitedAllowance;

// Room for what a maker makes outside its takes: a few small blocks (the
// digest's state, a formatted text), never in proportion to its entries.
constexpr std::size_t kSlack = 16 * 1024;

const BraidFactory& counted_factory() {
  static const BraidFactory f(core::agents::Did("did:ambrel:svc"));
  return f;
}

// 100,000 identifiers of the form every built braid has.
const std::vector<core::types::BraidId>& many_members() {
  static const std::vector<core::types::BraidId> ids = [] {
    std::vector<core::types::BraidId> out;
    for (int i = 0; i < 100000; ++i) {
      out.emplace_back("urn:braid:sha256:" + std::string(56, 'b') + std::to_string(10000000 + i));
    }
    return out;
  }();
  return ids;
}

// A recorded session of 2,000 contributions, each with a description and a
// domain attribute, half naming a session of their own.
const core::contributions::SessionContribution& many_contributions() {
  static const core::contributions::SessionContribution s = [] {
    core::contributions::SessionContribution out;
    out.session_id = "recorded-session";
    out.source_ambrel = "morvish";
    out.niche = "a-niche-named-at-some-length";
    out.ledger_entry = "chain|sha256:" + std::string(64, 'e') + "|7";
    for (int i = 0; i < 2000; ++i) {
      core::contributions::ContributionRecord r;
      r.agent = core::agents::Did("did:key:z6Mk-contributor-" + std::to_string(i));
      r.content_hash = core::types::ContentHash("sha256:" + std::string(56, 'c') + std::to_string(10000000 + i));
      r.description = "contribution number " + std::to_string(i) + " to the recorded session, described";
      if (i % 2 == 0) r.session_id = "own-session-" + std::to_string(i);
      r.domain.emplace("step", i);
      out.contributions.push_back(std::move(r));
    }
    return out;
  }();
  return s;
}

// The texts a recorded session gives once (its identifier, source, niche
// and ledger entry), which every braid of it carries: 256 KiB each.
constexpr std::size_t kSessionText = 256 * 1024;

// A recorded session of 300 contributions, with texts of `text` bytes.
core::contributions::SessionContribution session_with_texts(std::size_t text) {
  core::contributions::SessionContribution out;
  out.session_id = std::string(text, 's');
  out.source_ambrel = std::string(text, 'o');
  out.niche = std::string(text, 'n');
  out.ledger_entry = "chain|sha256:" + std::string(text, 'e') + "|7";
  for (int i = 0; i < 300; ++i) {
    core::contributions::ContributionRecord r;
    r.agent = core::agents::Did("did:key:z6Mk-contributor");
    r.content_hash = core::types::ContentHash("sha256:" + std::to_string(10000000 + i));
    out.contributions.push_back(std::move(r));
  }
  return out;
}

const core::contributions::SessionContribution& large_session_texts() {
  static const core::contributions::SessionContribution s = session_with_texts(kSessionText);
  return s;
}

// One run of a maker within an allowance, counted.
using Maker = std::function<AllowanceRun(core::memory::Allowance&)>;

template <class Make>
Maker counted(Make make) {
  return [make](core::memory::Allowance& allowance) {
    // What a first braid makes once for the process (the identifier
    // generator's state) is made before the count starts.
    (void)make(core::memory::unlimited());
    return core::memory::testing::run_counted([&] { return make(allowance); }, FactoryError::budget_spent());
  };
}

struct MakerCase {
  std::string label;
  Maker maker;
  std::size_t over_per_entry;  // what the count may exceed the heap's by, per entry
  std::size_t entries;
};

std::vector<MakerCase> maker_cases() {
  const BraidFactory& f = counted_factory();
  return {
      {"meta-braid of 100,000 identifiers",
       counted([&f](core::memory::Allowance& a) {
         return f.meta_braid(many_members(), core::braid::SummaryType::Custom{"c"}, std::nullopt, a);
       }),
       0, many_members().size()},
      {"session summary of 100,000 identifiers",
       counted([&f](core::memory::Allowance& a) {
         return f.session_summary("recorded-session", many_members(), std::nullopt, a);
       }),
       0, many_members().size()},
      // Each braid is some thirty small blocks, which the count takes at
      // the allocator's block rule (a header word, rounded up) where the
      // sanitizer's count of the heap shows only the bytes asked for.
      {"braids of 2,000 recorded contributions",
       counted([&f](core::memory::Allowance& a) { return f.from_session(many_contributions(), a); }), 512,
       many_contributions().contributions.size()},
      // Its braids share the session's texts, which are taken once.
      {"braids of 300 contributions sharing their session's large texts",
       counted([&f](core::memory::Allowance& a) { return f.from_session(large_session_texts(), a); }), 512,
       large_session_texts().contributions.size()},
  };
}

// Fault guarded against: a maker that builds its lists (one entry per
// member or contribution) before it takes for them, so that a request of
// millions of identifiers makes the process hold far more than the budget
// gave it; or one that takes far more than its braids hold, so that the
// budget turns work away that it has room for.
TEST(FactoryMemory, ManyEntriesWithinAGenerousAllowance) {
  for (const auto& c : maker_cases()) {
    SCOPED_TRACE(c.label);
    LimitedAllowance generous;
    const AllowanceRun run = c.maker(generous);
    ASSERT_TRUE(run.made);
    EXPECT_GE(generous.taken(), run.held);
    EXPECT_LE(generous.taken(), run.held + c.over_per_entry * c.entries + kSlack);
    EXPECT_LE(run.peak, generous.peak() + kSlack);
    EXPECT_FALSE(generous.over_returned());
  }
}

// Fault guarded against: a refused take that lets the maker go on (an
// overdraft), or that leaves taken what the dropped braids held.
TEST(FactoryMemory, ManyEntriesRefusedWhereverTheAllowanceEnds) {
  for (const auto& c : maker_cases()) {
    SCOPED_TRACE(c.label);
    LimitedAllowance generous;
    ASSERT_TRUE(c.maker(generous).made);
    const std::size_t needed = generous.peak();
    ASSERT_GT(needed, 1024 * 1024);
    for (const std::size_t limit : {std::size_t{0}, std::size_t{64 * 1024}, needed / 2, needed - 1}) {
      SCOPED_TRACE(limit);
      LimitedAllowance small(limit);
      const AllowanceRun run = c.maker(small);
      EXPECT_FALSE(run.made);
      EXPECT_TRUE(run.spent);
      EXPECT_LE(run.peak, limit + kSlack);
      EXPECT_EQ(small.taken(), 0u);
      EXPECT_FALSE(small.over_returned());
    }
    LimitedAllowance exact(needed);
    EXPECT_TRUE(c.maker(exact).made);
  }
}

// Fault guarded against: the braids of one session each holding a copy of
// a text the session gives once (its identifier, source, niche or ledger
// commit), so that what they hold grows with the text times the number of
// contributions.
TEST(FactoryMemory, TheBraidsOfASessionShareItsTexts) {
  const BraidFactory& f = counted_factory();
  const auto held_by = [&f](const core::contributions::SessionContribution& session) {
    return counted([&f, &session](core::memory::Allowance& a) { return f.from_session(session, a); })(
        core::memory::unlimited());
  };
  const AllowanceRun large = held_by(large_session_texts());
  const AllowanceRun small = held_by(session_with_texts(1));
  ASSERT_TRUE(large.made && small.made);
  // The four texts, held once, and as much again to spare.
  EXPECT_LT(large.held, small.held + 2 * 4 * kSessionText);
}

}  // namespace
}  // namespace corvane::factory
