/*
 * Session graphs of known shape are analysed into counts and ratios, from which a compression
 * strategy is chosen. The builders control the number of vertices, tips and branch points exactly,
 * so that each selection rule is met on both sides of its limit. select_strategy() sees only the
 * analysis and the configuration, never the session, so outcome and hint have to travel inside the
 * analysis. The remaining tests pin branch listing, the encodings of reasons and groupings, and
 * the configuration's defaults, on which the limits used here depend.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-compression/session_analyzer.hpp"
#include "corvane-core/encoding/api.hpp"
#include "session_fixture.hpp"

namespace corvane::compression {
namespace {

using testing::make_session;
using testing::make_vertex;
using S = CompressionStrategy;
using G = GroupingStrategy;

// EXPECT is used because gtest's ASSERT returns without a value and so cannot stand in a function
// that returns one.
SessionAnalysis analysis_of(const Session& s) {
  auto a = SessionAnalyzer().analyze(s, core::memory::unlimited());
  EXPECT_TRUE(a.has_value());
  return *a;
}

CompressionStrategy strategy_of(const Session& s) {
  const SessionAnalyzer analyzer;
  return analyzer.select_strategy(analysis_of(s));
}

// A chain of `n` vertices, each from the one before; every vertex committed.
Session chain(std::size_t n, SessionOutcome outcome = SessionOutcome::Committed,
              CompressionHint hint = CompressionHint::Auto) {
  Session s = make_session({}, outcome, hint);
  for (std::size_t i = 0; i < n; ++i) {
    s.add_vertex(make_vertex({"v" + std::to_string(i), i ? std::vector<std::string>{"v" + std::to_string(i - 1)}
                                                         : std::vector<std::string>{}}));
  }
  return s;
}

// `n` vertices with `tips` tips: a chain, with the last `tips - 1` vertices
// hanging off the first vertex instead.
Session fanned(std::size_t n, std::size_t tips) {
  // For 10 vertices and 3 tips this makes a chain of 8, v0 to v7, and hangs leaf1 and leaf2 off
  // v0, so the tips are v7 and the two leaves. tips must be at least 1, and n must exceed tips
  // when there is more than one, or v0 would be the chain's end and stop being a tip.
  Session s = chain(n - (tips - 1));
  for (std::size_t i = 1; i < tips; ++i) s.add_vertex(make_vertex({"leaf" + std::to_string(i), {"v0"}}));
  return s;
}

// `n` committed vertices, one tip, and `points` parents each named twice: a
// chain whose first `points` links are each doubled by an extra side vertex
// that the next chain vertex also names.
Session with_branch_points(std::size_t n, std::size_t points) {
  // The total is exactly n only if n is at least 1 + 2 * points. With less room, the last doubled
  // link can add two vertices where one was left, giving n + 1. For 150 and 3, v0 and six doubled
  // vertices make 7, and 143 plain links fill the rest.
  Session s = make_session({});
  s.add_vertex(make_vertex({"v0"}));
  std::size_t made = 1;
  for (std::size_t i = 1; made < n; ++i) {
    const std::string prev = "v" + std::to_string(i - 1);
    if (i <= points) {
      // side_i names prev, and v_i names prev and side_i: prev occurs twice.
      s.add_vertex(make_vertex({"side" + std::to_string(i), {prev}}));
      s.add_vertex(make_vertex({"v" + std::to_string(i), {prev, "side" + std::to_string(i)}}));
      made += 2;
    } else {
      s.add_vertex(make_vertex({"v" + std::to_string(i), {prev}}));
      made += 1;
    }
  }
  return s;
}

// This is the plan expected from the default configuration: two levels above 1,000 vertices, and a
// third, finer one above 2,000. Any count other than 3 gives the two-level plan.
std::vector<HierarchyLevel> levels(std::size_t count) {
  std::vector<HierarchyLevel> out = {{0, G{G::ByDepth{10}}, 10}, {1, G{G::ByAgent{}}, 20}};
  if (count == 3) out.push_back({2, G{G::ByDepth{5}}, 10});
  return out;
}

TEST(SessionAnalysis, OfTheDiamond) {
  Session s = testing::diamond();
  s.vertices[2].committed = false;
  s.vertices[1].agent = core::agents::Did("did:key:bob");
  s.vertices[3].activity_type = core::activities::ActivityType::Kind::Merge;
  s.vertices[3].timestamp = core::types::Timestamp(40);
  const SessionAnalysis a = analysis_of(s);
  EXPECT_EQ(a.vertex_count, 4u);
  EXPECT_EQ(a.committed_count, 3u);
  // The first vertex is a parent of both middle ones, which makes it the only branch point.
  EXPECT_EQ(a.branch_count, 1u);
  EXPECT_EQ(a.branch_ratio, 1.0);  // one tip over one branch point
  EXPECT_EQ(a.coherence, 1.0);
  // Depth counts links from the root, so the root is at 0, the middle pair at 1 and the last
  // vertex at 2.
  EXPECT_EQ(a.max_depth, 2u);
  EXPECT_EQ(a.temporal_span, 40u);
  // Only the tip counts as an output; the vertices that others were made from do not.
  ASSERT_EQ(a.unique_outputs.size(), 1u);
  EXPECT_EQ(a.unique_outputs[0].str(), "sha256:d");
  ASSERT_EQ(a.contributors.size(), 2u);
  EXPECT_EQ(a.activity_types.at(core::activities::ActivityType::Kind::Creation), 3u);
  EXPECT_EQ(a.activity_types.at(core::activities::ActivityType::Kind::Merge), 1u);
  EXPECT_EQ(a.outcome, SessionOutcome::Committed);
  EXPECT_EQ(a.hint, CompressionHint::Auto);

  // Custom types count under their own URI.
  s.vertices[0].activity_type = core::activities::ActivityType::custom("x:a");
  s.vertices[1].activity_type = core::activities::ActivityType::custom("x:b");
  const SessionAnalysis custom = analysis_of(s);
  // The two custom URIs are counted apart, and the untouched Creation and Merge vertices bring the
  // map to four entries.
  EXPECT_EQ(custom.activity_types.size(), 4u);
}

TEST(SessionAnalysis, CoherenceAndBranchRatio) {
  struct Case {
    std::string label;
    Session session;
    double coherence, branch_ratio;
  };
  // With several tips, coherence is 1 minus tips over vertices: 3 of 10 gives 0.7, and 2 of 2
  // gives 0. A single tip or an empty session gives 1.0. The branch ratio is tips over branch
  // points, 3 over 1 for the fanned session, and is 1.0 when there are no branch points, as with
  // two separate vertices.
  const Case cases[] = {
      {"no vertices", make_session({}), 1.0, 1.0},
      {"ten vertices, three tips", fanned(10, 3), 0.7, 3.0},
      {"every vertex a tip", make_session({{"a"}, {"b"}}), 0.0, 1.0},
      {"three branch points, one tip", with_branch_points(150, 3), 1.0, 1.0 / 3.0},
      {"two branch points, one tip", with_branch_points(150, 2), 1.0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SessionAnalysis a = analysis_of(c.session);
    EXPECT_EQ(a.coherence, c.coherence);
    EXPECT_EQ(a.branch_ratio, c.branch_ratio);
  }
  // Confirms that the builder did not overshoot, since the cases above and below rely on exact
  // sizes.
  EXPECT_EQ(with_branch_points(150, 3).vertices.size(), 150u);
}

TEST(StrategySelection, RulesInOrderWithTheirBoundaries) {
  using O = SessionOutcome;
  using H = CompressionHint;
  const auto discard = [](DiscardReason r) { return S{S::Discard{r}}; };
  const S single{S::Single{}};

  // 5,000 vertices, only the last committed.
  Session big_one_committed = chain(5000);
  // One committed vertex is enough for a Single or Atomic hint to be followed, while 5,000
  // vertices would otherwise call for three levels. The three sessions differ only in the hint, so
  // the hint alone explains the different plans.
  for (auto& v : big_one_committed.vertices) v.committed = false;
  big_one_committed.vertices.back().committed = true;
  Session hinted_single = big_one_committed;
  hinted_single.compression_hint = H::Single;
  Session hinted_atomic = big_one_committed;
  hinted_atomic.compression_hint = H::Atomic;

  // A Single hint needs something committed to apply to. Without it the later rules decide, and
  // rollback is tested before the lack of commits, so the rolled back copy reports Rollback.
  Session uncommitted = chain(3, O::Committed, H::Single);
  for (auto& v : uncommitted.vertices) v.committed = false;
  Session uncommitted_rolled_back = uncommitted;
  uncommitted_rolled_back.outcome = O::Rollback;

  // Two committed tips among few vertices: rule 6 fails on the outputs.
  Session two_outputs = make_session({{"a"}, {"b"}});

  struct Case {
    std::string label;
    Session session;
    S expected;
  };
  // The first rule that matches wins: the ephemeral hint, the single or atomic hint, rollback, no
  // vertices, nothing committed, small and coherent with one output, few tips per branch point,
  // size, and last a single braid. Limits are strict, so 0.7 coherence, a ratio of 0.5 and exactly
  // 1,000 or 2,000 vertices all fall on the lower side. Several cases reach a single braid by
  // different rules, as chains of 99 and 100 do, so the result alone does not show which one
  // applied.
  const Case cases[] = {
      {"ephemeral wins over rollback", chain(3, O::Rollback, H::Ephemeral), discard(DiscardReason::Ephemeral)},
      {"ephemeral wins over emptiness", make_session({}, O::Committed, H::Ephemeral), discard(DiscardReason::Ephemeral)},
      {"hint single beats the size", hinted_single, single},
      {"hint atomic beats the size", hinted_atomic, single},
      {"hint auto: the size decides", big_one_committed, S{S::Hierarchical{levels(3)}}},
      {"hint single without committed vertices", uncommitted, discard(DiscardReason::ExploratoryOnly)},
      {"hint single without committed, rolled back", uncommitted_rolled_back, discard(DiscardReason::Rollback)},
      {"hint single rolled back with committed", chain(3, O::Rollback, H::Single), single},
      {"rollback", chain(3, O::Rollback), discard(DiscardReason::Rollback)},
      {"rollback of nothing", make_session({}, O::Rollback), discard(DiscardReason::Rollback)},
      {"empty", make_session({}), discard(DiscardReason::EmptySession)},
      {"empty in progress", make_session({}, O::InProgress), discard(DiscardReason::EmptySession)},
      {"important changes nothing", make_session({}, O::NoOp, H::Important), discard(DiscardReason::EmptySession)},
      {"chain of 99", chain(99), single},
      {"chain of 100: last rule", chain(100), single},
      {"coherence exactly 0.7 fails rule 6", fanned(10, 3), single},
      {"two unique outputs fail rule 6", two_outputs, single},
      {"ratio one third", with_branch_points(150, 3), S{S::PerBranch{}}},
      {"ratio exactly 0.5", with_branch_points(150, 2), single},
      {"1000 vertices", chain(1000), single},
      {"1001 vertices", chain(1001), S{S::Hierarchical{levels(2)}}},
      {"2000 vertices", chain(2000), S{S::Hierarchical{levels(2)}}},
      {"2001 vertices", chain(2001), S{S::Hierarchical{levels(3)}}},
      {"in progress and no-op are like committed", chain(1001, O::InProgress), S{S::Hierarchical{levels(2)}}},
      {"no-op", chain(5, O::NoOp), single},
  };
  for (const auto& c : cases) {
    // EXPECT_TRUE reports only that the comparison was false, so the label is what identifies the
    // failing case.
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(strategy_of(c.session) == c.expected);
  }
}

// Rule 7 is checked before the size rule: many vertices with branch points
// whose tips are few are planned per branch, not in levels.
TEST(StrategySelection, PerBranchBeforeHierarchical) {
  // The ratio is 1/3, so the branch rule applies; by size alone, 3,000 vertices would get three
  // levels.
  EXPECT_TRUE(strategy_of(with_branch_points(3000, 3)) == S{S::PerBranch{}});
}

TEST(StrategySelection, HintsIgnoredWhenNotHonoured) {
  CompressionConfig config;
  config.honor_hints = false;
  const SessionAnalyzer analyzer(config);
  const auto a = analyzer.analyze(chain(3, SessionOutcome::Committed, CompressionHint::Ephemeral), core::memory::unlimited());
  ASSERT_TRUE(a);
  // With hints honoured this session would be discarded as ephemeral. Ignoring them leaves a short
  // committed chain, which gets a single braid.
  EXPECT_TRUE(analyzer.select_strategy(*a) == S{S::Single{}});
  // A huge threshold does not overflow the "twice the threshold" test.
  config.hierarchical_threshold = UINT64_MAX - 1;
  SessionAnalysis huge;
  // The count is one above the threshold of 2^64 - 2, so levels are due. Doubling that threshold
  // in 64 bits would wrap to 2^64 - 4, which the count exceeds, and a third level would appear;
  // two levels show that the test does not wrap. The analysis is filled in by hand because no
  // session of this size could be built.
  huge.vertex_count = UINT64_MAX;
  // One committed vertex keeps the analysis from being discarded as exploratory before the size is
  // looked at.
  huge.committed_count = 1;
  EXPECT_TRUE(SessionAnalyzer(config).select_strategy(huge) == S{S::Hierarchical{levels(2)}});
}

TEST(SessionAnalyzer, IdentifyBranches) {
  const auto chain3 = SessionAnalyzer().identify_branches(make_session({{"a"}, {"b", {"a"}}, {"c", {"b"}}}));
  ASSERT_EQ(chain3.size(), 1u);
  // There is one branch for each tip, with the tip as its head, so a chain of three is one branch
  // ending at c. The vertex list stays empty: the analyzer names a branch's end without collecting
  // its members.
  EXPECT_EQ(chain3[0], BranchSpec("branch-0", "c").with_tip("c"));
  EXPECT_TRUE(chain3[0].vertices.empty());

  const auto two = SessionAnalyzer().identify_branches(make_session({{"a"}, {"b", {"a"}}, {"c", {"a"}}}));
  // The shared parent a is not a tip, so only b and c give branches, numbered from 0 in session
  // order.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].name, "branch-1");
  EXPECT_EQ(two[1].head, "c");
  EXPECT_EQ(BranchSpec("n", "h").with_vertices({"x", "y"}).vertices, (std::vector<std::string>{"x", "y"}));
}

TEST(DiscardReason, NamesAndTexts) {
  struct Case {
    DiscardReason reason;
    std::string name, text;
    std::uint8_t index;
  };
  // The index is the single byte of the compact form, so reordering the reasons would change how
  // already encoded values are read.
  const Case cases[] = {
      {DiscardReason::Rollback, "Rollback", "session was rolled back", 0},
      {DiscardReason::EmptySession, "EmptySession", "session has no vertices", 1},
      {DiscardReason::ExploratoryOnly, "ExploratoryOnly", "all branches were exploratory", 2},
      {DiscardReason::BelowThreshold, "BelowThreshold", "content below threshold", 3},
      {DiscardReason::Duplicate, "Duplicate", "duplicate provenance", 4},
      {DiscardReason::Ephemeral, "Ephemeral", "session marked as ephemeral", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(c.reason), c.name);
    EXPECT_EQ(display_text(c.reason), c.text);
    EXPECT_EQ(core::encoding::to_json_text(c.reason), "\"" + c.name + "\"");
    EXPECT_EQ(core::encoding::to_compact(c.reason), std::vector<std::uint8_t>{c.index});
    EXPECT_EQ(core::encoding::from_json_text<DiscardReason>("\"" + c.name + "\""), c.reason);
  }
}

TEST(GroupingStrategy, BothShapes) {
  struct Case {
    G grouping;
    std::string text;
    std::vector<std::uint8_t> bytes;
  };
  // The compact form is the variant's index followed by its value, if it has one. 7 and 10 take
  // one byte each, while 300 takes three: the marker 0xFB, then 0x012C with the low byte first. In
  // JSON a variant without a value is a bare string, and ByDepth holds its number directly instead
  // of in a named field.
  const Case cases[] = {
      {G{G::FixedSize{7}}, R"({"FixedSize":{"size":7}})", {0, 7}},
      {G{G::ByAgent{}}, R"("ByAgent")", {1}},
      {G{G::ByActivityType{}}, R"("ByActivityType")", {2}},
      {G{G::Temporal{300}}, R"({"Temporal":{"window_ns":300}})", {3, 0xFB, 0x2C, 0x01}},
      {G{G::ByDepth{10}}, R"({"ByDepth":10})", {4, 10}},
  };
  using namespace core::encoding;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_json_text(c.grouping), c.text);
    EXPECT_EQ(to_json_value(c.grouping), nlohmann::json::parse(c.text));
    EXPECT_EQ(to_compact(c.grouping), c.bytes);
    EXPECT_EQ(compact_size(c.grouping), c.bytes.size());
    EXPECT_EQ(from_json_text<G>(c.text), c.grouping);
    EXPECT_EQ(from_json_value<G>(nlohmann::json::parse(c.text)), c.grouping);
    EXPECT_EQ(from_compact<G>(c.bytes), c.grouping);
  }
  // A variant without a value may also be written as an object holding null, though the writer
  // never produces that form.
  EXPECT_EQ(from_json_text<G>(R"({"ByAgent":null})"), G{G::ByAgent{}});
  // The reverse is refused: ByDepth carries a number, so its bare name is not enough.
  auto unit_as_newtype = from_json_text<G>(R"("ByDepth")");
  ASSERT_FALSE(unit_as_newtype);
  EXPECT_EQ(unit_as_newtype.error().message(), "invalid type: unit variant, expected newtype variant");
  // The five variants use indexes 0 to 4, which makes 5 the first value out of range.
  auto bad_index = from_compact<G>(std::vector<std::uint8_t>{5});
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().message(), "invalid value: integer `5`, expected variant index 0 <= i < 5");
}

TEST(CompressionConfig, DefaultsAndReader) {
  const CompressionConfig d;
  EXPECT_EQ(d.min_vertices, 1u);
  EXPECT_EQ(d.split_threshold, 100u);
  EXPECT_EQ(d.hierarchical_threshold, 1000u);
  EXPECT_EQ(d.coherence_threshold, 0.7);
  EXPECT_EQ(d.max_braids_per_session, 100u);
  EXPECT_TRUE(d.generate_summaries);
  EXPECT_EQ(d.max_summary_depth, 3u);
  EXPECT_TRUE(d.honor_hints);
  EXPECT_EQ(core::encoding::from_json_text<CompressionConfig>(core::encoding::to_json_text(d)), d);
  // The reader does not fill in defaults: an empty object is refused, and the error names
  // min_vertices, although a default-built configuration has a value for it.
  auto missing = core::encoding::from_json_value<CompressionConfig>(nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `min_vertices`");
}

}  // namespace
}  // namespace corvane::compression
