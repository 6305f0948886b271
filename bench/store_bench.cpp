// In-memory store with a million braids: put rate, lookups by identifier and
// by content hash, and a filtered query by agent returning a 100-braid page.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-store/memory_store.hpp"

namespace {

using corvane::core::agents::Did;
using corvane::core::braid::Braid;
using corvane::store::MemoryStore;

constexpr std::size_t kBraids = 1'000'000;
constexpr std::size_t kAgents = 10'000;  // 100 braids per agent

std::vector<Braid> make_braids(std::size_t n) {
  std::vector<Braid> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = Braid::builder()
                 .data_hash(corvane::core::hash::sha256(std::to_string(i)))
                 .mime_type("application/json")
                 .with_size(1000 + i % 5000)
                 .attributed_to(Did("did:key:agent-" + std::to_string(i % kAgents)))
                 .build()
                 .value();
    b.generated_at_time = corvane::core::types::Timestamp(1'700'000'000'000'000'000ULL + i);
    out.push_back(std::move(b));
  }
  return out;
}

const std::vector<Braid>& braids() {
  static const std::vector<Braid> all = make_braids(kBraids);
  return all;
}

MemoryStore& filled_store() {
  static MemoryStore* store = [] {
    auto* s = new MemoryStore();
    for (const auto& b : braids()) (void)s->put(b);
    return s;
  }();
  return *store;
}

void BM_PutMillion(benchmark::State& state) {
  const auto& all = braids();
  for (auto _ : state) {
    MemoryStore store;
    for (const auto& b : all) benchmark::DoNotOptimize(store.put(b));
    state.PauseTiming();
    store.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_PutMillion)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same puts into memory the process already holds: a store that was
// filled and cleared before, with the allocator told to keep what is freed.
// Set against the cold run above, this separates the store's own work from
// the cost of the operating system handing out fresh pages.
void BM_PutMillionReusedMemory(benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  const auto& all = braids();
  MemoryStore store;
  for (const auto& b : all) (void)store.put(b);
  store.clear();
  for (auto _ : state) {
    for (const auto& b : all) benchmark::DoNotOptimize(store.put(b));
    state.PauseTiming();
    store.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_PutMillionReusedMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Identifiers of braids spread over the whole store, as a caller would hold
// them: fresh values, not the store's own. There are enough of them that the
// braids they name do not stay in the processor's caches between visits.
constexpr std::size_t kLookups = 65536;
const std::vector<corvane::core::types::BraidId>& lookup_ids() {
  static const auto ids = [] {
    std::vector<corvane::core::types::BraidId> out;
    for (std::size_t i = 0; i < kLookups; ++i) out.emplace_back(braids()[(i * 7919) % kBraids].id.str());
    return out;
  }();
  return ids;
}

const std::vector<corvane::core::types::ContentHash>& lookup_hashes() {
  static const auto hashes = [] {
    std::vector<corvane::core::types::ContentHash> out;
    for (std::size_t i = 0; i < kLookups; ++i) out.emplace_back(braids()[(i * 7919) % kBraids].data_hash.str());
    return out;
  }();
  return hashes;
}

void BM_ExistsById(benchmark::State& state) {
  auto& store = filled_store();
  const auto& ids = lookup_ids();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.exists(ids[i++ % ids.size()]));
  }
}
BENCHMARK(BM_ExistsById)->Repetitions(5);

void BM_GetById(benchmark::State& state) {
  auto& store = filled_store();
  const auto& ids = lookup_ids();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.get(ids[i++ % ids.size()]));
  }
}
BENCHMARK(BM_GetById)->Repetitions(5);

void BM_GetByHash(benchmark::State& state) {
  auto& store = filled_store();
  const auto& hashes = lookup_hashes();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.get_by_hash(hashes[i++ % hashes.size()]));
  }
}
BENCHMARK(BM_GetByHash)->Repetitions(5);

void BM_QueryByAgentPage(benchmark::State& state) {
  auto& store = filled_store();
  std::size_t i = 0;
  for (auto _ : state) {
    corvane::store::QueryFilter f;
    f.attributed_to = Did("did:key:agent-" + std::to_string(i % kAgents));
    f.limit = 100;
    benchmark::DoNotOptimize(store.query(f, corvane::store::QueryOrder::NewestFirst));
    ++i;
  }
}
BENCHMARK(BM_QueryByAgentPage)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_CountByAgent(benchmark::State& state) {
  auto& store = filled_store();
  std::size_t i = 0;
  for (auto _ : state) {
    corvane::store::QueryFilter f;
    f.attributed_to = Did("did:key:agent-" + std::to_string(i % kAgents));
    benchmark::DoNotOptimize(store.count(f));
    ++i;
  }
}
BENCHMARK(BM_CountByAgent)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Reference points for the figures above, with no store involved: copying
// braids picked across a million in memory, one at a time and a page of 100.
// Both are bound by memory latency, which sets the floor for any store that
// hands braids out by value.
void BM_ReferenceCopyOneBraid(benchmark::State& state) {
  const auto& all = braids();
  std::size_t i = 0;
  for (auto _ : state) {
    Braid copy = all[(i++ * 7919) % kBraids];
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ReferenceCopyOneBraid)->Repetitions(5);

void BM_ReferenceCopyHundredBraids(benchmark::State& state) {
  const auto& all = braids();
  std::size_t i = 0;
  std::vector<Braid> page;
  page.reserve(100);
  for (auto _ : state) {
    page.clear();
    for (int k = 0; k < 100; ++k) page.push_back(all[(i++ * 7919) % kBraids]);
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(BM_ReferenceCopyHundredBraids)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
