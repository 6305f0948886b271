/*
 * Runs the query engine over small stores and checks look-ups, provenance walks, PROV-O exports
 * and attribution chains. A walk starts from a hash, reads each ancestor from the store through
 * get_by_hash and stops at a depth limit; the graph export and the attribution chain are built on
 * what it finds. Function-backed stores stand in where a test needs failures or changing answers.
 * The last test runs the builders under counted and limited allowances to see that they charge for
 * what they keep and give back the rest.
 */
#include "corvane-query/query_engine.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-store/memory_store.hpp"
#include "graph_fixture.hpp"
#include "memory/limited_allowance.hpp"

namespace corvane::query {
namespace {

using core::braid::Braid;
using core::entities::EntityReference;
using core::memory::unlimited;
using core::types::ContentHash;
using testing::braid;
using testing::FunctionStore;

// h0 is the newest braid and derives from h1, which derives from h2, and so on to the last, which
// has no parents. Each braid has its own agent, so the number of contributors in an attribution
// chain equals the number of braids the walk reached.
std::shared_ptr<store::MemoryStore> chain_store(std::size_t length) {
  auto store = std::make_shared<store::MemoryStore>();
  for (std::size_t i = 0; i < length; ++i) {
    auto b = i + 1 < length ? braid("h" + std::to_string(i), {"h" + std::to_string(i + 1)}, "did:key:a" + std::to_string(i))
                            : braid("h" + std::to_string(i), {}, "did:key:a" + std::to_string(i));
    EXPECT_TRUE(store->put(b, unlimited()).has_value());
  }
  return store;
}

TEST(QueryEngine, WalkDepths) {
  const QueryEngine engine(chain_store(15));
  EXPECT_EQ(engine.default_max_depth(), 10u);
  // No depth given means the default of 10: h0 plus ten steps reaches h0 to h10, eleven braids.
  // The chain goes on to h14, so the graph must say it was cut short.
  const auto deflt = engine.provenance_graph(EntityReference::by_hash("h0"), std::nullopt, unlimited()).value();
  EXPECT_EQ(deflt.depth, 10u);
  EXPECT_EQ(deflt.entities.size(), 11u);
  EXPECT_TRUE(deflt.truncated);
  // Depth 0 is a real limit, not "use the default": the root is read and its parents are not.
  const auto zero = engine.provenance_graph(EntityReference::by_hash("h0"), 0, unlimited()).value();
  EXPECT_EQ(zero.entities.size(), 1u);
  // A reference by id is not resolved to a hash. Although a braid with this id is in the store,
  // the walk succeeds with an empty graph.
  const auto by_id =
      engine.provenance_graph(EntityReference::ById{core::types::BraidId("urn:braid:h0")}, 5, unlimited()).value();
  EXPECT_TRUE(by_id.entities.empty());
}

// Absence means different things to different calls. The look-up and the graph export succeed with
// nothing in them, while the braid export and the attribution chain need a root braid and fail.
TEST(QueryEngine, MissingHashes) {
  const QueryEngine engine(std::make_shared<store::MemoryStore>());
  EXPECT_EQ(engine.get_by_hash(ContentHash("nope"), unlimited()).value(), std::nullopt);

  const auto doc = engine.export_graph_provo(EntityReference::by_hash("nope"), std::nullopt, unlimited()).value();
  EXPECT_TRUE(doc.graph.empty());

  for (const auto& error : {engine.export_braid_provo(ContentHash("nope"), unlimited()).error(),
                            engine.attribution_chain(ContentHash("nope"), unlimited()).error()}) {
    EXPECT_EQ(error.kind(), QueryError::Kind::BraidNotFound);
    EXPECT_EQ(error.to_string(), "Braid not found: nope");
  }
}

// A failed read must never pass for a missing braid, or a broken disk would look like an empty
// history. Five entry points are checked against the same failing store.
TEST(QueryEngine, StoreFailuresAreStoreErrors) {
  auto failing = std::make_shared<FunctionStore>([](const ContentHash&) -> store::StoreResult<std::optional<Braid>> {
    return tl::unexpected(store::StoreError{store::StoreError::Kind::Internal, "disk"});
  });
  const QueryEngine engine(failing);
  const std::vector<QueryError> errors = {
      engine.get_by_hash(ContentHash("h"), unlimited()).error(),
      engine.provenance_graph(EntityReference::by_hash("h"), std::nullopt, unlimited()).error(),
      engine.export_graph_provo(EntityReference::by_hash("h"), std::nullopt, unlimited()).error(),
      engine.export_braid_provo(ContentHash("h"), unlimited()).error(),
      engine.attribution_chain(ContentHash("h"), unlimited()).error(),
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind(), QueryError::Kind::Store);
    // The prefixes stack: the query error adds "Store error: " to the store's own text, which
    // already begins with its kind.
    EXPECT_EQ(e.to_string(), "Store error: Internal error: disk");
  }
}

TEST(QueryEngine, AttributionOverTheWalk) {
  const QueryEngine engine(chain_store(3));
  factory::AttributionConfig root_only;
  root_only.max_depth = 0;
  const auto alone = engine.attribution_chain_with_config(ContentHash("h0"), root_only, unlimited()).value();
  ASSERT_EQ(alone.contributors.size(), 1u);
  // A sole contributor must get exactly 1.0, so the comparison allows no rounding.
  EXPECT_EQ(alone.contributors[0].share, 1.0);

  const auto full = engine.attribution_chain(ContentHash("h0"), unlimited()).value();
  ASSERT_EQ(full.contributors.size(), 3u);
  // This is the depth the walk reached, h0 to h1 to h2, which is two steps.
  EXPECT_EQ(full.max_depth, 2u);
  EXPECT_TRUE(full.is_valid());
  EXPECT_EQ(full.entity, EntityReference::by_hash("h0"));
}

// The chain of a braid the caller already holds (and checked) is computed
// from that braid, never from a second read of its hash, which may answer
// another braid by then; it is otherwise the chain the hash gives, its
// ancestors read as usual.
TEST(QueryEngine, AttributionFromABraidAlreadyRead) {
  auto stored = chain_store(4);
  const Braid root = stored->get_by_hash(ContentHash("h0"), unlimited()).value().value();
  const QueryEngine engine(stored);
  // The chain has three steps, so 0, 1 and 2 cut it short and 10 runs past its end. Both ways in
  // must agree in each case.
  for (std::uint32_t depth : {0u, 1u, 2u, 10u}) {
    factory::AttributionConfig config;
    config.max_depth = depth;
    const auto by_hash = engine.attribution_chain_with_config(ContentHash("h0"), config, unlimited()).value();
    const auto held = engine.attribution_chain_from(root, config, unlimited()).value();
    // Comparing the JSON text covers each member that is written, without naming them here.
    EXPECT_EQ(core::encoding::to_json_text(held), core::encoding::to_json_text(by_hash)) << depth;
  }

  // The store's braid of "h0" is another one by now: the held braid counts.
  std::vector<std::string> asked;
  auto changed = std::make_shared<FunctionStore>([&](const ContentHash& h) -> store::StoreResult<std::optional<Braid>> {
    asked.push_back(h.str());
    // The replacement has another agent and no parents. Had the engine read it, the chain would
    // have shrunk to one contributor, someone-else.
    if (h.str() == "h0") return braid("h0", {}, "did:key:someone-else");
    return stored->get_by_hash(h, unlimited());
  });
  const QueryEngine over_changed(changed);
  const auto chain = over_changed.attribution_chain_from(root, factory::AttributionConfig{}, unlimited()).value();
  ASSERT_EQ(chain.contributors.size(), 4u);
  EXPECT_EQ(chain.contributors[0].agent.str(), "did:key:a0");
  // h0 is missing from the list because the held braid was used, and each ancestor was asked for
  // just once, from the nearest to the furthest.
  EXPECT_EQ(asked, (std::vector<std::string>{"h1", "h2", "h3"}));
}

TEST(QueryEngine, ExportersCarryTheVocabulary) {
  const QueryEngine plain(chain_store(1));
  // Without a vocabulary the exporter's member stays unset, leaving the choice of a default to the
  // exporter.
  EXPECT_EQ(plain.make_exporter().vocab_uri, std::nullopt);
  EXPECT_TRUE(plain.make_exporter().include_metadata && plain.make_exporter().include_extensions);

  const auto engine = QueryEngine(chain_store(1)).with_tsmk_vocab("urn:v#");
  const auto doc = engine.export_braid_provo(ContentHash("h0"), unlimited()).value();
  EXPECT_EQ(doc.context.at("tsmk"), "urn:v#");
  ASSERT_EQ(doc.graph.size(), 1u);
  EXPECT_EQ(doc.graph[0].at("@id"), "urn:braid:h0");
}

// A wide and deep ancestry: the root derives from 40 parents, each from 3
// grandparents of its own, every braid generated by an activity with two
// agents and a long description.
std::shared_ptr<store::MemoryStore> wide_store() {
  // One root, 40 parents and 120 grandparents make 161 braids, enough for the memory taken to
  // stand well clear of fixed overheads.
  auto store = std::make_shared<store::MemoryStore>();
  auto put = [&](const std::string& hash, std::vector<std::string> parents) {
    Braid b = braid(hash, std::move(parents), "did:key:" + hash);
    b.metadata.description = core::types::SharedText(std::string(500, 'x'));
    auto activity = core::activities::Activity::builder(core::activities::ActivityType::Kind::Creation)
                        .associated_with(core::agents::AgentAssociation(core::agents::Did("did:key:helper-" + hash),
                                                                        core::agents::AgentRole::contributor()))
                        .build();
    // Taking the id from the hash ties each activity to its braid and makes it the same whenever
    // the store is built.
    activity.id = core::activities::ActivityId::from_task("make-" + hash);
    b.was_generated_by = std::move(activity);
    EXPECT_TRUE(store->put(b, unlimited()).has_value());
  };
  std::vector<std::string> parents;
  for (int p = 0; p < 40; ++p) {
    const std::string parent = "p" + std::to_string(p);
    parents.push_back(parent);
    // A parent goes in before its own parents exist, and the puts still have to succeed: the store
    // does not ask for ancestors to be present.
    put(parent, {parent + "g0", parent + "g1", parent + "g2"});
    for (int g = 0; g < 3; ++g) put(parent + "g" + std::to_string(g), {});
  }
  put("root", parents);
  return store;
}

// What a builder made, as text to compare and as the bytes it holds.
struct Built {
  std::string text;
  std::size_t held = 0;
};

// Brings graphs, documents and chains to one type so that a single table can hold all the
// builders. The result is measured while it is still alive, and an error passes through unchanged.
template <class T>
QueryResult<Built> built(QueryResult<T> made) {
  if (!made) return tl::unexpected(made.error());
  return Built{core::encoding::to_json_text(*made), core::braid::footprint(*made, core::braid::Texts::Owned)};
}

struct BuilderCase {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing; the engine and
  // the allowance come in as arguments.
  QueryResult<Built> (*run)(const QueryEngine&, core::memory::Allowance&);
};

const BuilderCase kBuilderCases[] = {
    {"provenance graph",
     [](const QueryEngine& e, core::memory::Allowance& a) {
       return built(e.provenance_graph(EntityReference::by_hash("root"), std::nullopt, a));
     }},
    {"graph export",
     [](const QueryEngine& e, core::memory::Allowance& a) {
       return built(e.export_graph_provo(EntityReference::by_hash("root"), std::nullopt, a));
     }},
    {"braid export",
     [](const QueryEngine& e, core::memory::Allowance& a) { return built(e.export_braid_provo(ContentHash("root"), a)); }},
    {"attribution chain",
     [](const QueryEngine& e, core::memory::Allowance& a) { return built(e.attribution_chain(ContentHash("root"), a)); }},
};

// Walks, exports and chains grew with the depth and breadth the caller asked
// for before anything was charged. Each now answers under an allowance just
// what it answers without one, keeps taken at least what its answer holds
// (and nothing of a walk it only built the answer from), and when the
// allowance is too small stops with budget_spent, having given everything
// back.
TEST(QueryEngine, BuildersTakeWhatTheyBuildAndStopWhenTheAllowanceIsSpent) {
  const QueryEngine engine(wide_store());
  for (const auto& c : kBuilderCases) {
    SCOPED_TRACE(c.name);
    // Made without a limit, it serves to record how much is held at the end and how much was held
    // at the peak.
    core::memory::testing::LimitedAllowance counted;
    const auto plain = c.run(engine, unlimited());
    const auto answer = c.run(engine, counted);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->text, plain->text);
    EXPECT_GE(counted.taken(), answer->held);
    // For an answer holding 100,000 bytes, the amount kept may be from 100,000 to 216,384. The
    // slack covers estimates made while building, but not a whole walk left charged beside the
    // answer.
    EXPECT_LE(counted.taken(), 2 * answer->held + 16 * 1024);  // no leftovers of what was dropped
    EXPECT_FALSE(counted.over_returned());

    // The limits come from the peak and not from the final amount, since a builder may hold its
    // walk and its answer at the same time. One byte below the peak is the largest limit that must
    // still fail; 0 fails at the first charge, and a tenth of the peak partway through.
    for (const std::size_t limit : {std::size_t{0}, counted.peak() / 10, counted.peak() - 1}) {
      core::memory::testing::LimitedAllowance small(limit);
      const auto refused = c.run(engine, small);
      ASSERT_FALSE(refused.has_value()) << limit;
      EXPECT_EQ(refused.error(), QueryError::budget_spent());
      EXPECT_TRUE(small.refused());
      // Whatever was charged before the refusal must be back, and the check below makes sure that
      // nothing was returned twice.
      EXPECT_EQ(small.taken(), 0u);
      EXPECT_FALSE(small.over_returned());
    }
  }
}

}  // namespace
}  // namespace corvane::query
