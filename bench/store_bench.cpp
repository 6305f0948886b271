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
    for (const auto& b : braids()) (void)s->put(b, corvane::core::memory::unlimited());
    return s;
  }();
  return *store;
}

// Puts every braid into `store`, timed, and empties it again untimed.
void time_puts(benchmark::State& state, MemoryStore& store) {
  const auto& all = braids();
  for (auto _ : state) {
    for (const auto& b : all) benchmark::DoNotOptimize(store.put(b, corvane::core::memory::unlimited()));
    state.PauseTiming();
    store.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

void BM_PutMillion(benchmark::State& state) {
  MemoryStore store;
  time_puts(state, store);
}
BENCHMARK(BM_PutMillion)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same puts into memory the process already holds: a store that was
// filled and cleared before, with the allocator told to keep what is freed.
// Set against the cold run above, this separates the store's own work from
// the cost of the operating system handing out fresh pages.
void BM_PutMillionReusedMemory(benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  MemoryStore store;
  for (const auto& b : braids()) (void)store.put(b, corvane::core::memory::unlimited());
  store.clear();
  time_puts(state, store);
}
BENCHMARK(BM_PutMillionReusedMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Identifiers of braids spread over the whole store, as a caller would hold
// them: fresh values, not the store's own. There are enough of them that the
// braids they name do not stay in the processor's caches between visits.
constexpr std::size_t kLookups = 65536;

// Fresh copies of one key of braids spread over the whole store.
template <class Key>
std::vector<Key> sample(Key Braid::*member) {
  std::vector<Key> out;
  for (std::size_t i = 0; i < kLookups; ++i) out.emplace_back((braids()[(i * 7919) % kBraids].*member).str());
  return out;
}

// Times `lookup(store, key)` over the sampled keys of `member`.
template <class Key, class Lookup>
void time_lookups(benchmark::State& state, Key Braid::*member, Lookup lookup) {
  auto& store = filled_store();
  static const std::vector<Key> keys = sample(member);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lookup(store, keys[i++ % keys.size()]));
}

void BM_ExistsById(benchmark::State& state) {
  time_lookups(state, &Braid::id, [](MemoryStore& s, const auto& id) { return s.exists(id); });
}
BENCHMARK(BM_ExistsById)->Repetitions(5);

void BM_GetById(benchmark::State& state) {
  time_lookups(state, &Braid::id,
               [](MemoryStore& s, const auto& id) { return s.get(id, corvane::core::memory::unlimited()); });
}
BENCHMARK(BM_GetById)->Repetitions(5);

void BM_GetByHash(benchmark::State& state) {
  time_lookups(state, &Braid::data_hash, [](MemoryStore& s, const auto& hash) {
    return s.get_by_hash(hash, corvane::core::memory::unlimited());
  });
}
BENCHMARK(BM_GetByHash)->Repetitions(5);

// The filter of agent number n (each agent has 100 braids), with a page of
// 100 when `paged`.
corvane::store::QueryFilter agent_filter(std::size_t n, bool paged) {
  corvane::store::QueryFilter f;
  f.attributed_to = Did("did:key:agent-" + std::to_string(n % kAgents));
  if (paged) f.limit = 100;
  return f;
}

void BM_QueryByAgentPage(benchmark::State& state) {
  auto& store = filled_store();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.query(agent_filter(i++, true), corvane::store::QueryOrder::NewestFirst,
                                         corvane::core::memory::unlimited()));
  }
}
BENCHMARK(BM_QueryByAgentPage)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The same matching without copying the page out.
void BM_CountByAgent(benchmark::State& state) {
  auto& store = filled_store();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.count(agent_filter(i++, false)));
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
