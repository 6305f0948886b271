/*
 * Checks the graph that ProvenanceGraphBuilder gathers by walking from a start reference through
 * was_derived_from, fetching braids from a store by hash. Stub stores answer from a fixed set or
 * make braids on demand, and record or count the lookups, so the tests can pin the reads as well
 * as the resulting entities, edges, depth and flags. The walk goes depth first and looks a hash up
 * once, however many paths lead to it. Further tests cover references without a hash, activities,
 * a failing store, very long chains and the JSON and compact forms.
 */
#include "corvane-query/graph_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane-core/encoding/api.hpp"
#include "graph_fixture.hpp"

namespace corvane::query {
namespace {

using core::braid::Braid;
using core::entities::EntityReference;
using core::memory::unlimited;
using core::types::ContentHash;
using testing::braid;
using testing::FunctionStore;

// A store over a fixed set of braids that records the order of lookups.
struct Recorded {
  std::map<std::string, Braid> braids;
  std::vector<std::string> order;
  // The lambda captures this, so a Recorded must stay where it was built: the store in a copy
  // would still read and record in the original.
  FunctionStore store{[this](const ContentHash& h) -> store::StoreResult<std::optional<Braid>> {
    // Recorded before the search, so a hash that is not stored shows up in the order too.
    order.push_back(h.str());
    const auto it = braids.find(h.str());
    // A hash that is not stored is a success without a braid, not an error; an error would end the
    // walk.
    if (it == braids.end()) return std::optional<Braid>();
    return std::optional<Braid>(it->second);
  }};

  explicit Recorded(std::vector<Braid> list) {
    for (auto& b : list) {
      // The hash is copied out before b is moved from. Of two braids with the same hash, emplace
      // keeps the first.
      auto key = b.data_hash.str();
      braids.emplace(std::move(key), std::move(b));
    }
  }
};

std::set<std::string> keys(const factory::BraidsByHash& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

TEST(ProvenanceWalk, Shapes) {
  struct Case {
    std::string name;
    std::vector<Braid> braids;
    std::uint32_t max_depth;
    std::set<std::string> entities;
    // A braid's edges are kept even when its parents are cut by the limit or missing from the
    // store, so an edge can name a hash absent from entities.
    std::map<std::string, std::vector<std::string>> edges;
    std::vector<std::string> lookups;
    // The deepest generation looked up, the start being 0; a missing parent counts.
    std::uint32_t depth;
    // Set when the limit kept a parent from being walked; a parent missing from the store does not
    // set it.
    bool truncated;
    // Set when the walk meets a hash again, so a diamond or a parent listed twice sets it as well
    // as a true cycle.
    bool has_cycles;
  };
  // In the diamond, B's parent D is looked up before C, the second parent of A, which gives A, B,
  // D, C. C then leads to D again, which is not read a second time but sets has_cycles.
  const std::vector<Case> cases = {
      {"start not stored", {}, 10, {}, {}, {"A"}, 0, false, false},
      {"depth 0 without parents", {braid("A")}, 0, {"A"}, {}, {"A"}, 0, false, false},
      {"depth 0 with a parent", {braid("A", {"B"}), braid("B")}, 0, {"A"}, {{"A", {"B"}}}, {"A"}, 0, true, false},
      {"chain A<-B<-C at depth 1", {braid("A", {"B"}), braid("B", {"C"}), braid("C")}, 1, {"A", "B"},
       {{"A", {"B"}}, {"B", {"C"}}}, {"A", "B"}, 1, true, false},
      {"diamond", {braid("A", {"B", "C"}), braid("B", {"D"}), braid("C", {"D"}), braid("D")}, 10,
       {"A", "B", "C", "D"}, {{"A", {"B", "C"}}, {"B", {"D"}}, {"C", {"D"}}}, {"A", "B", "D", "C"}, 2, false, true},
      {"same parent twice", {braid("A", {"B", "B"}), braid("B")}, 10, {"A", "B"}, {{"A", {"B", "B"}}}, {"A", "B"}, 1,
       false, true},
      {"missing parent counts for depth", {braid("A", {"X"})}, 10, {"A"}, {{"A", {"X"}}}, {"A", "X"}, 1, false,
       false},
      {"missing parent reached twice", {braid("A", {"X", "X"})}, 10, {"A"}, {{"A", {"X", "X"}}}, {"A", "X"}, 1, false,
       true},
      {"cycle", {braid("A", {"B"}), braid("B", {"A"})}, 10, {"A", "B"}, {{"A", {"B"}}, {"B", {"A"}}}, {"A", "B"}, 1,
       false, true},
      // Reached first along the long path, C is cut there and not walked
      // again from the short one.
      {"first path decides", {braid("A", {"B", "C"}), braid("B", {"C"}), braid("C", {"D"}), braid("D")}, 2,
       {"A", "B", "C"}, {{"A", {"B", "C"}}, {"B", {"C"}}, {"C", {"D"}}}, {"A", "B", "C"}, 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r(c.braids);
    const auto graph =
        ProvenanceGraphBuilder{c.max_depth, true}.build(r.store, EntityReference::by_hash("A"), unlimited());
    ASSERT_TRUE(graph.has_value()) << graph.error();
    EXPECT_EQ(keys(graph->entities), c.entities);
    const std::map<std::string, std::vector<std::string>> edges(graph->derivation_edges.begin(),
                                                                graph->derivation_edges.end());
    EXPECT_EQ(edges, c.edges);
    EXPECT_EQ(r.order, c.lookups);
    EXPECT_EQ(graph->depth, c.depth);
    EXPECT_EQ(graph->truncated, c.truncated);
    EXPECT_EQ(graph->has_cycles, c.has_cycles);
    EXPECT_EQ(graph->root, EntityReference::by_hash("A"));
    // The start stays as root even when it is not stored; root_braid() is then null.
    EXPECT_EQ(graph->root_braid() != nullptr, c.entities.contains("A"));
  }
}

TEST(ProvenanceWalk, StartsThatNameNoHashReadNothing) {
  // A braid is stored, but neither start gives a hash to ask for, so the walk succeeds with an
  // empty graph instead of failing.
  Recorded r({braid("A")});
  const EntityReference starts[] = {
      EntityReference::ById{core::types::BraidId("urn:braid:A")},
      EntityReference::External{"https://example.org/x", std::nullopt},
  };
  for (const auto& start : starts) {
    const auto graph = ProvenanceGraphBuilder{}.build(r.store, start, unlimited()).value();
    EXPECT_EQ(graph.root, start);
    EXPECT_TRUE(graph.entities.empty());
    EXPECT_FALSE(graph.truncated || graph.has_cycles);
    EXPECT_EQ(graph.root_braid(), nullptr);
  }
  EXPECT_TRUE(r.order.empty());
}

TEST(ProvenanceWalk, ReferenceKindsAndAccessors) {
  auto a = braid("A", {"B", "B"});
  a.was_derived_from.push_back(EntityReference::ById{core::types::BraidId("urn:braid:C")});
  a.was_derived_from.push_back(EntityReference::by_ledger_entry("chain", ContentHash("D")));
  core::entities::InlineEntity inline_entity;
  inline_entity.hash = ContentHash("E");
  auto b = braid("B");
  b.was_derived_from.push_back(inline_entity);
  // C is stored as well, so its absence from the graph comes from the kind of reference and not
  // from a missing braid.
  Recorded r({a, b, braid("C"), braid("D"), braid("E")});

  const auto graph = ProvenanceGraphBuilder{}.build(r.store, EntityReference::by_hash("A"), unlimited()).value();
  EXPECT_EQ(keys(graph.entities), (std::set<std::string>{"A", "B", "D", "E"}));  // C only by identifier
  EXPECT_EQ(graph.derivation_edges.at("A"), (std::vector<std::string>{"B", "B", "D"}));
  // parents() follows the edge list, so B, listed twice, comes back twice; the reference to C by
  // identifier adds no edge.
  ASSERT_EQ(graph.parents("A").size(), 3u);
  EXPECT_EQ(graph.parents("A")[1]->data_hash, ContentHash("B"));
  EXPECT_TRUE(graph.parents("E").empty());
  EXPECT_EQ(graph.children("E").size(), 1u);  // B through an inline entity
  EXPECT_EQ(graph.children("D").size(), 1u);  // A through a ledger entry
  EXPECT_TRUE(graph.children("C").empty());   // never through an identifier
  EXPECT_TRUE(graph.contains_entity("D"));
  EXPECT_FALSE(graph.contains_entity("C"));
}

TEST(ProvenanceWalk, Activities) {
  auto activity = core::activities::Activity::builder(core::activities::ActivityType::Kind::Analysis).build();
  auto a = braid("A", {"B"});
  a.was_generated_by = activity;
  auto b = braid("B");
  b.was_generated_by = activity;  // the same identifier
  // This value tells the two copies apart and so shows which one the graph kept under the shared
  // identifier.
  b.was_generated_by->tsmk.compute_units = 3.0;

  Recorded with(std::vector<Braid>{a, b});
  const auto graph =
      ProvenanceGraphBuilder{10, true}.build(with.store, EntityReference::by_hash("A"), unlimited()).value();
  ASSERT_EQ(graph.activities.size(), 1u);
  EXPECT_EQ(graph.activities.begin()->second.tsmk.compute_units, 3.0);  // the braid fetched last
  // One edge for each braid, although both lead to the single activity.
  EXPECT_EQ(graph.generation_edges.size(), 2u);
  EXPECT_EQ(graph.generating_activity("A")->id, activity.id);
  EXPECT_EQ(graph.activity_ids().size(), 1u);

  Recorded without(std::vector<Braid>{a, b});
  const auto bare =
      ProvenanceGraphBuilder{10, false}.build(without.store, EntityReference::by_hash("A"), unlimited()).value();
  EXPECT_TRUE(bare.activities.empty());
  EXPECT_TRUE(bare.generation_edges.empty());
  EXPECT_EQ(bare.generating_activity("A"), nullptr);
}

TEST(ProvenanceWalk, StoreFailureEndsTheWalk) {
  FunctionStore failing([](const ContentHash& h) -> store::StoreResult<std::optional<Braid>> {
    if (h.str() == "C") return tl::unexpected(store::StoreError{store::StoreError::Kind::Connection, "gone"});
    // C comes first among the parents, so the failure strikes while B is still waiting.
    if (h.str() == "A") return std::optional<Braid>(braid("A", {"C", "B"}));
    return std::optional<Braid>(braid(h.str()));
  });
  const auto graph = ProvenanceGraphBuilder{}.build(failing, EntityReference::by_hash("A"), unlimited());
  ASSERT_FALSE(graph.has_value());
  EXPECT_EQ(graph.error().kind(), QueryError::Kind::Store);
  EXPECT_EQ(graph.error().to_string(), "Store error: Connection error: gone");
  EXPECT_EQ(failing.lookups, 2u);  // B, after the failing C, is never looked up
}

// The walk used to nest one call per generation; a long chain walked with a
// large limit must not exhaust the thread's stack. (Cycles are in the table
// above.)
TEST(ProvenanceWalk, MillionBraidChain) {
  constexpr std::uint64_t kLength = testing::kLongChain;
  FunctionStore chain([&](const ContentHash& h) -> store::StoreResult<std::optional<Braid>> {
    // The number after the letter gives a braid its parent: h5 derives from h6. The last one has
    // none, which leaves one edge fewer than there are braids.
    const std::uint64_t i = std::stoull(h.str().substr(1));
    if (i + 1 < kLength) return std::optional<Braid>(braid(h.str(), {"h" + std::to_string(i + 1)}));
    return std::optional<Braid>(braid(h.str()));
  });
  const auto graph = ProvenanceGraphBuilder{std::numeric_limits<std::uint32_t>::max(), false}.build(
      chain, EntityReference::by_hash("h0"), unlimited());
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->entities.size(), kLength);
  EXPECT_EQ(graph->derivation_edges.size(), kLength - 1);
  EXPECT_EQ(graph->depth, kLength - 1);
  EXPECT_FALSE(graph->has_cycles);
  EXPECT_FALSE(graph->truncated);
  EXPECT_EQ(chain.lookups, kLength);
}

// At the largest limit the generation after it must still count as beyond,
// not wrap around to 0.
TEST(ProvenanceWalk, LargestLimitDoesNotWrap) {
  Recorded r({braid("A", {"B"}), braid("B")});
  const auto graph = ProvenanceGraphBuilder{std::numeric_limits<std::uint32_t>::max(), true}.build(
      r.store, EntityReference::by_hash("A"), unlimited());
  // Had the limit plus one wrapped to 0, B in generation 1 would be cut, leaving depth 0 and
  // truncated set.
  EXPECT_EQ(graph->depth, 1u);
  EXPECT_FALSE(graph->truncated);
}

TEST(ProvenanceGraphForms, JsonMembersSortedAndCompactRoundTrip) {
  Recorded r({braid("A", {"B"}), braid("B")});
  const auto graph = ProvenanceGraphBuilder{}.build(r.store, EntityReference::by_hash("A"), unlimited()).value();
  const std::string text = core::encoding::to_json_text(graph);
  const std::vector<std::string> order = {"\"activities\"", "\"depth\"",    "\"derivation_edges\"", "\"entities\"",
                                          "\"generation_edges\"", "\"has_cycles\"", "\"root\"", "\"truncated\""};
  std::size_t at = 0;
  for (const auto& key : order) {
    // Each search starts where the previous key was found, so a key that stands only before its
    // predecessor is not found.
    const auto found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_LT(text.find("\"A\":{"), text.find("\"B\":{"));

  const auto bytes = core::encoding::to_compact(graph);
  const auto back = core::encoding::from_compact<ProvenanceGraph>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // The graphs are compared through their JSON text, so a member lost in the compact form shows up
  // if the text carries it.
  EXPECT_EQ(core::encoding::to_json_text(*back), text);
  EXPECT_EQ(core::encoding::from_json_text<ProvenanceGraph>(text).map(
                [](const ProvenanceGraph& g) { return core::encoding::to_json_text(g); }),
            text);
}

}  // namespace
}  // namespace corvane::query
