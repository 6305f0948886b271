// Session compression on one core: analysing a session of 100,000 vertices
// and choosing its strategy, and the whole compression (analysis, the
// session's braid and its summary). The session is a DAG recorded by 8
// agents in which most vertices derive from the one before and every fifth
// merges in an earlier vertex as well; nine vertices in ten are committed,
// roots start a new line of work every 1,000 vertices.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corvane-compression/compression_engine.hpp"
#include "corvane-compression/session_analyzer.hpp"

namespace {

using corvane::compression::CompressionEngine;
using corvane::compression::Session;
using corvane::compression::SessionAnalyzer;
using corvane::compression::SessionOutcome;
using corvane::compression::SessionVertex;
using corvane::core::agents::Did;

constexpr std::size_t kVertices = 100'000;

Session make_session(std::size_t n) {
  Session s("bench-session");
  s.started_at = corvane::core::types::Timestamp(1'700'000'000'000'000'000ULL);
  s.compute_units = 12.5;
  s.vertices.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    SessionVertex v("vertex-" + std::to_string(i),
                    "sha256:" + std::string(56, '0') + std::to_string(10'000'000 + i), "application/json",
                    Did("did:key:agent-" + std::to_string(i % 8)));
    v.size = 1000 + i % 4096;
    v.timestamp = corvane::core::types::Timestamp(s.started_at.nanos + i * 1'000'000);
    v.committed = i % 10 != 3;
    if (i % 1000 != 0) {
      v.parents.push_back("vertex-" + std::to_string(i - 1));
      if (i % 5 == 0 && i >= 37) v.parents.push_back("vertex-" + std::to_string(i - 37));
    }
    s.add_vertex(std::move(v));
  }
  s.finalize(SessionOutcome::Committed);
  return s;
}

void BM_AnalyzeAndSelect(benchmark::State& state) {
  const Session session = make_session(kVertices);
  const SessionAnalyzer analyzer;
  for (auto _ : state) {
    auto analysis = analyzer.analyze(session, corvane::core::memory::unlimited());
    auto strategy = analyzer.select_strategy(*analysis);
    benchmark::DoNotOptimize(strategy);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kVertices));
}
BENCHMARK(BM_AnalyzeAndSelect)->Unit(benchmark::kMillisecond);

void BM_Compress(benchmark::State& state) {
  const Session session = make_session(kVertices);
  const CompressionEngine engine =
      CompressionEngine(std::make_shared<const corvane::factory::BraidFactory>(Did("did:ambrel:bench")))
          .with_source("corvane");
  std::size_t braids = 0;
  for (auto _ : state) {
    auto result = engine.compress(session, corvane::core::memory::unlimited());
    braids = result->braids().size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["braids"] = static_cast<double>(braids);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kVertices));
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
