// Provenance engines over the in-memory store, one thread: walking a graph of
// 100,000 braids shaped as a chain and as a wide tree, attribution of a
// 10,000-deep chain, and the PROV-O export of a graph of 1,000 braids with
// their generating activities. The floor beside the walks is the same number
// of bare store lookups by content hash.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-factory/attribution_calculator.hpp"
#include "corvane-query/graph_builder.hpp"
#include "corvane-query/query_engine.hpp"
#include "corvane-store/memory_store.hpp"

namespace {

using corvane::core::braid::Braid;
using corvane::core::entities::EntityReference;
using corvane::core::types::ContentHash;
using corvane::store::MemoryStore;

ContentHash hash_of(std::size_t i) { return corvane::core::hash::sha256(std::to_string(i)); }

// Braid i, made by the builder like a stored braid, derived from `parents`.
Braid make_braid(std::size_t i, const std::vector<std::size_t>& parents, bool with_activity) {
  auto builder = Braid::builder()
                     .data_hash(hash_of(i))
                     .mime_type("application/json")
                     .with_size(1000 + i)
                     .attributed_to(corvane::core::agents::Did("did:key:agent-" + std::to_string(i % 100)));
  for (std::size_t p : parents) builder = std::move(builder).derived_from(EntityReference::by_hash(hash_of(p)));
  if (with_activity) {
    auto activity = corvane::core::activities::Activity::builder(corvane::core::activities::ActivityType::Kind::Derivation);
    activity = std::move(activity).associated_with(
        {corvane::core::agents::Did("did:key:agent-" + std::to_string(i % 100)), corvane::core::agents::AgentRole::creator()});
    for (std::size_t p : parents) activity = std::move(activity).uses({EntityReference::by_hash(hash_of(p)), {}, {}, {}});
    activity.tsmk.compute_units = 1.5;
    builder = std::move(builder).generated_by(std::move(activity).build());
  }
  return std::move(builder).build().value();
}

// Braid i derives from i + 1 (the last from nothing).
std::shared_ptr<MemoryStore> chain_store(std::size_t n, bool with_activity) {
  auto store = std::make_shared<MemoryStore>();
  for (std::size_t i = 0; i < n; ++i) {
    (void)store->put(
        make_braid(i, i + 1 < n ? std::vector<std::size_t>{i + 1} : std::vector<std::size_t>{}, with_activity),
        corvane::core::memory::unlimited());
  }
  return store;
}

// Braid i derives from braids 16i+1 .. 16i+16 that exist: a tree of fan-out 16.
std::shared_ptr<MemoryStore> tree_store(std::size_t n) {
  auto store = std::make_shared<MemoryStore>();
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::size_t> parents;
    for (std::size_t k = 1; k <= 16 && 16 * i + k < n; ++k) parents.push_back(16 * i + k);
    (void)store->put(make_braid(i, parents, false), corvane::core::memory::unlimited());
  }
  return store;
}

constexpr std::size_t kGraphBraids = 100'000;

// One walk runs before the timing: the first walk of a process also pays
// for the kernel handing it the graph's ~200 MB of fresh pages (seconds on
// a loaded machine), which a running service pays once, not per walk.
void walk(benchmark::State& state, MemoryStore& store) {
  const corvane::query::ProvenanceGraphBuilder builder{kGraphBraids, true};
  if (!builder.build(store, EntityReference::by_hash(hash_of(0)), corvane::core::memory::unlimited()))
    state.SkipWithError("warm-up walk failed");
  for (auto _ : state) {
    auto graph = builder.build(store, EntityReference::by_hash(hash_of(0)), corvane::core::memory::unlimited());
    if (!graph || graph->entities.size() != kGraphBraids) state.SkipWithError("walk missed braids");
    benchmark::DoNotOptimize(graph);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGraphBraids));
}

void BM_WalkChain(benchmark::State& state) {
  static const auto store = chain_store(kGraphBraids, false);
  walk(state, *store);
}
BENCHMARK(BM_WalkChain)->Unit(benchmark::kMillisecond);

void BM_WalkWideTree(benchmark::State& state) {
  static const auto store = tree_store(kGraphBraids);
  walk(state, *store);
}
BENCHMARK(BM_WalkWideTree)->Unit(benchmark::kMillisecond);

// The floor: the same 100,000 lookups by content hash, each braid copied out.
void BM_LookupsAlone(benchmark::State& state) {
  static const auto store = chain_store(kGraphBraids, false);
  std::vector<ContentHash> hashes;
  for (std::size_t i = 0; i < kGraphBraids; ++i) hashes.push_back(hash_of(i));
  for (auto _ : state) {
    for (const auto& h : hashes) benchmark::DoNotOptimize(store->get_by_hash(h, corvane::core::memory::unlimited()));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGraphBraids));
}
BENCHMARK(BM_LookupsAlone)->Unit(benchmark::kMillisecond);

constexpr std::size_t kChainDepth = 10'000;

// Attribution alone, over ancestors already gathered.
void BM_AttributionDeepChain(benchmark::State& state) {
  static const auto store = chain_store(kChainDepth, true);
  corvane::factory::AttributionConfig config;
  config.max_depth = kChainDepth;
  config.min_share = 0;
  const auto graph = corvane::query::ProvenanceGraphBuilder{kChainDepth, true}
                         .build(*store, EntityReference::by_hash(hash_of(0)), corvane::core::memory::unlimited())
                         .value();
  const corvane::factory::AttributionCalculator calc(config);
  for (auto _ : state) {
    auto chain =
        calc.calculate_with_derivations(*graph.root_braid(), graph.entities, corvane::core::memory::unlimited())
            .value();
    if (chain.contributors.size() != kChainDepth) state.SkipWithError("chain missed levels");
    benchmark::DoNotOptimize(chain);
  }
}
BENCHMARK(BM_AttributionDeepChain)->Unit(benchmark::kMillisecond);

// The query engine's attribution: the walk that gathers the ancestors, then
// the calculation.
void BM_EngineAttributionDeepChain(benchmark::State& state) {
  static const auto store = chain_store(kChainDepth, true);
  const corvane::query::QueryEngine engine(store);
  corvane::factory::AttributionConfig config;
  config.max_depth = kChainDepth;
  const ContentHash start = hash_of(0);
  for (auto _ : state) {
    auto chain = engine.attribution_chain_with_config(start, config, corvane::core::memory::unlimited());
    if (!chain) state.SkipWithError("attribution failed");
    benchmark::DoNotOptimize(chain);
  }
}
BENCHMARK(BM_EngineAttributionDeepChain)->Unit(benchmark::kMillisecond);

constexpr std::size_t kExportBraids = 1'000;

const corvane::query::ProvenanceGraph& export_graph() {
  static const auto graph = [] {
    const auto store = chain_store(kExportBraids, true);
    return corvane::query::ProvenanceGraphBuilder{kExportBraids, true}
        .build(*store, EntityReference::by_hash(hash_of(0)), corvane::core::memory::unlimited())
        .value();
  }();
  return graph;
}

// 1,000 entity nodes and 1,000 activity nodes.
void BM_ProvOExportGraph(benchmark::State& state) {
  const auto& graph = export_graph();
  const corvane::query::ProvoExport exporter = corvane::query::ProvoExport{}.with_tsmk_vocab("urn:v#");
  for (auto _ : state) {
    auto doc = exporter.export_graph(graph, corvane::core::memory::unlimited());
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (graph.entities.size() + graph.activities.size())));
}
BENCHMARK(BM_ProvOExportGraph)->Unit(benchmark::kMillisecond);

// The same, written out as compact JSON text.
void BM_ProvOExportGraphText(benchmark::State& state) {
  const auto& graph = export_graph();
  const corvane::query::ProvoExport exporter = corvane::query::ProvoExport{}.with_tsmk_vocab("urn:v#");
  for (auto _ : state) {
    auto text = exporter.export_graph(graph, corvane::core::memory::unlimited()).value().to_json_compact();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ProvOExportGraphText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
