// Round trip of a typical braid through its JSON text: write, then read back.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"

namespace {

using namespace corvane::core;

// Builds the one braid with fixed contents that the three benchmarks share. Each calls it before
// its timing loop, so neither building nor hashing literals enters the measured time, and the
// whole-trip figure can be set beside the separate write and read figures because they handle the
// same text.
braid::Braid typical_braid() {
  types::BraidMetadata meta;
  meta.title = types::SharedText("Quarterly report");
  meta.tags = {types::SharedText("report"), types::SharedText("finance")};
  meta.custom["pages"] = 12;
  auto activity = activities::Activity::builder(activities::ActivityType()).build();
  auto b = braid::Braid::builder()
               .data_hash("sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")
               .mime_type("application/pdf")
               .attributed_to(agents::Did("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK"))
               .with_size(48213)
               .generated_by(std::move(activity))
               .derived_from(entities::EntityReference::by_hash(
                   "sha256:2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"))
               .metadata(std::move(meta))
               .source_gate(types::SharedText("gate-eu-1"))
               .build();
  // The dereferenced result is an lvalue, so without the move the braid would be copied on return.
  return std::move(*b);
}

void BM_BraidJsonTextRoundTrip(benchmark::State& state) {
  const braid::Braid b = typical_braid();
  std::string buffer;
  for (auto _ : state) {
    // append_json_text adds to the end, so without this the second pass would hold two documents.
    // Clearing normally keeps the capacity, so later passes need not grow the buffer.
    buffer.clear();
    encoding::append_json_text(buffer, b);
    auto back = encoding::from_json_text<braid::Braid>(buffer);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  // Each pass starts from an empty buffer, so its size here is the length of one text, not a sum
  // over iterations.
  state.counters["json_bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_BraidJsonTextRoundTrip);

// The two halves of the round trip on their own.
void BM_BraidJsonTextWrite(benchmark::State& state) {
  const braid::Braid b = typical_braid();
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    encoding::append_json_text(buffer, b);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BraidJsonTextWrite);

void BM_BraidJsonTextRead(benchmark::State& state) {
  // Written once outside the loop, so only reading is timed.
  const std::string text = encoding::to_json_text(typical_braid());
  for (auto _ : state) {
    auto back = encoding::from_json_text<braid::Braid>(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BraidJsonTextRead);

}  // namespace

BENCHMARK_MAIN();
