#include "corvane-query/query_engine.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "corvane-core/encoding/api.hpp"
#include "corvane-store/memory_store.hpp"
#include "graph_fixture.hpp"

namespace corvane::query {
namespace {

using core::braid::Braid;
using core::entities::EntityReference;
using core::types::ContentHash;
using testing::braid;
using testing::FunctionStore;

std::shared_ptr<store::MemoryStore> chain_store(std::size_t length) {
  auto store = std::make_shared<store::MemoryStore>();
  for (std::size_t i = 0; i < length; ++i) {
    auto b = i + 1 < length ? braid("h" + std::to_string(i), {"h" + std::to_string(i + 1)}, "did:key:a" + std::to_string(i))
                            : braid("h" + std::to_string(i), {}, "did:key:a" + std::to_string(i));
    EXPECT_TRUE(store->put(b).has_value());
  }
  return store;
}

TEST(QueryEngine, WalkDepths) {
  const QueryEngine engine(chain_store(15));
  EXPECT_EQ(engine.default_max_depth(), 10u);
  const auto deflt = engine.provenance_graph(EntityReference::by_hash("h0"), std::nullopt).value();
  EXPECT_EQ(deflt.depth, 10u);
  EXPECT_EQ(deflt.entities.size(), 11u);
  EXPECT_TRUE(deflt.truncated);
  const auto zero = engine.provenance_graph(EntityReference::by_hash("h0"), 0).value();
  EXPECT_EQ(zero.entities.size(), 1u);
  const auto by_id = engine.provenance_graph(EntityReference::ById{core::types::BraidId("urn:braid:h0")}, 5).value();
  EXPECT_TRUE(by_id.entities.empty());
}

TEST(QueryEngine, MissingHashes) {
  const QueryEngine engine(std::make_shared<store::MemoryStore>());
  EXPECT_EQ(engine.get_by_hash(ContentHash("nope")).value(), std::nullopt);

  const auto doc = engine.export_graph_provo(EntityReference::by_hash("nope"), std::nullopt).value();
  EXPECT_TRUE(doc.graph.empty());

  for (const auto& error : {engine.export_braid_provo(ContentHash("nope")).error(),
                            engine.attribution_chain(ContentHash("nope")).error()}) {
    EXPECT_EQ(error.kind(), QueryError::Kind::BraidNotFound);
    EXPECT_EQ(error.to_string(), "Braid not found: nope");
  }
}

TEST(QueryEngine, StoreFailuresAreStoreErrors) {
  auto failing = std::make_shared<FunctionStore>([](const ContentHash&) -> store::StoreResult<std::optional<Braid>> {
    return tl::unexpected(store::StoreError{store::StoreError::Kind::Internal, "disk"});
  });
  const QueryEngine engine(failing);
  const std::vector<QueryError> errors = {
      engine.get_by_hash(ContentHash("h")).error(),
      engine.provenance_graph(EntityReference::by_hash("h"), std::nullopt).error(),
      engine.export_graph_provo(EntityReference::by_hash("h"), std::nullopt).error(),
      engine.export_braid_provo(ContentHash("h")).error(),
      engine.attribution_chain(ContentHash("h")).error(),
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind(), QueryError::Kind::Store);
    EXPECT_EQ(e.to_string(), "Store error: Internal error: disk");
  }
}

TEST(QueryEngine, AttributionOverTheWalk) {
  const QueryEngine engine(chain_store(3));
  factory::AttributionConfig root_only;
  root_only.max_depth = 0;
  const auto alone = engine.attribution_chain_with_config(ContentHash("h0"), root_only).value();
  ASSERT_EQ(alone.contributors.size(), 1u);
  EXPECT_EQ(alone.contributors[0].share, 1.0);

  const auto full = engine.attribution_chain(ContentHash("h0")).value();
  ASSERT_EQ(full.contributors.size(), 3u);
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
  const Braid root = stored->get_by_hash(ContentHash("h0")).value().value();
  const QueryEngine engine(stored);
  for (std::uint32_t depth : {0u, 1u, 2u, 10u}) {
    factory::AttributionConfig config;
    config.max_depth = depth;
    const auto by_hash = engine.attribution_chain_with_config(ContentHash("h0"), config).value();
    const auto held = engine.attribution_chain_from(root, config).value();
    EXPECT_EQ(core::encoding::to_json_text(held), core::encoding::to_json_text(by_hash)) << depth;
  }

  // The store's braid of "h0" is another one by now: the held braid counts.
  std::vector<std::string> asked;
  auto changed = std::make_shared<FunctionStore>([&](const ContentHash& h) -> store::StoreResult<std::optional<Braid>> {
    asked.push_back(h.str());
    if (h.str() == "h0") return braid("h0", {}, "did:key:someone-else");
    return stored->get_by_hash(h);
  });
  const QueryEngine over_changed(changed);
  const auto chain = over_changed.attribution_chain_from(root, factory::AttributionConfig{}).value();
  ASSERT_EQ(chain.contributors.size(), 4u);
  EXPECT_EQ(chain.contributors[0].agent.str(), "did:key:a0");
  EXPECT_EQ(asked, (std::vector<std::string>{"h1", "h2", "h3"}));
}

TEST(QueryEngine, ExportersCarryTheVocabulary) {
  const QueryEngine plain(chain_store(1));
  EXPECT_EQ(plain.make_exporter().vocab_uri, std::nullopt);
  EXPECT_TRUE(plain.make_exporter().include_metadata && plain.make_exporter().include_extensions);

  const auto engine = QueryEngine(chain_store(1)).with_tsmk_vocab("urn:v#");
  const auto doc = engine.export_braid_provo(ContentHash("h0")).value();
  EXPECT_EQ(doc.context.at("tsmk"), "urn:v#");
  ASSERT_EQ(doc.graph.size(), 1u);
  EXPECT_EQ(doc.graph[0].at("@id"), "urn:braid:h0");
}

}  // namespace
}  // namespace corvane::query
