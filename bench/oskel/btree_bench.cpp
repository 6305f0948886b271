// Speed of the B-tree over the in-memory backend, on one core, with std::map
// measured on the same keys in the same run: 1,000,000 random inserts of
// "urn:braid:sha256:<64 hex>" keys with 700-byte values, point lookups, and
// 100-key range scans (items_per_second counts keys).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oskel/tree_store/btree.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace {

using namespace oskel::tree_store;
using page_store::PageTrackerPolicy;
using page_store::TransactionalMemory;

// Draws one million random keys once, loads them into an in-memory B-tree and into a std::map,
// then times point lookups and range scans on both. The benchmarks share a single static World:
// the two insert benchmarks leave behind the store, the tree's root and the filled map, and the
// get and scan benchmarks read them. The inserts therefore have to run first, which their place in
// the registration order gives. A failed store call or a missing key aborts the process instead of
// producing a rate.
constexpr std::size_t PAGE = 4096;
constexpr std::size_t COUNT = 1'000'000;
constexpr std::size_t VALUE = 700;
constexpr std::size_t SCAN = 100;

Bytes bytes_of(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::vector<std::string> make_keys() {
  // The fixed seed gives the same keys in the same order on every run.
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  keys.reserve(COUNT);
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < COUNT; ++i) {
    std::string k = "urn:braid:sha256:";
    // The low four bits of a draw pick one digit: a draw ending in 0x2f gives 15, so 'f'. With the
    // 17-character prefix a key is 81 characters long.
    for (int j = 0; j < 64; ++j) k.push_back(hex[rng() & 15]);
    keys.push_back(std::move(k));
  }
  return keys;
}

struct World {
  std::vector<std::string> keys = make_keys();
  std::string value = std::string(VALUE, 'v');
  std::shared_ptr<TransactionalMemory> mem;
  std::optional<BtreeHeader> root;
  std::map<std::string, std::string> map;
};

// The World is built at the first call. Callers make that call before their timed loop, so
// generating the keys is not measured.
World& world() {
  static World w;
  return w;
}

std::shared_ptr<TransactionalMemory> in_memory_store() {
  // The read cache gets 4 GiB and the write buffer 256 MiB. The raw pairs take 1,000,000 x (81 +
  // 700) = 781 MB, which leaves the cache room for page overhead. The shifts start from
  // std::size_t because 4 << 30 does not fit an int.
  auto mem = TransactionalMemory::create(std::make_unique<page_store::InMemoryBackend>(), true, PAGE, std::nullopt,
                                         std::size_t{4} << 30, std::size_t{256} << 20, true);
  if (!mem || !(*mem)->begin_writable()) std::abort();
  (*mem)->clear_read_cache();
  return std::shared_ptr<TransactionalMemory>(std::move(*mem));
}

void BM_BtreeInsert(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.mem = in_memory_store();
    auto freed = std::make_shared<FreedPages>();
    auto allocated = std::make_shared<AllocatedPages>(PageTrackerPolicy::ignore());
    BtreeMut tree(std::nullopt, nullptr, w.mem, freed, allocated, TreeLayout{});
    for (const auto& k : w.keys) {
      if (!tree.insert(bytes_of(k), bytes_of(w.value))) std::abort();
    }
    // The root is read after the last insert and handed to the commit. The later benchmarks open
    // the tree from this same value together with w.mem.
    w.root = tree.get_root();
    if (!w.mem->commit(w.root, std::nullopt, std::nullopt, 1, true, false)) std::abort();
  }
  // Bring every page into the read cache, so lookups and scans measure the
  // tree in memory (as std::map is), not first reads of the backend.
  auto view = Btree::create(w.root, page_store::PageHint::Clean, nullptr, w.mem, TreeLayout{});
  auto all = view->range(KeyRange::all());
  std::size_t seen = 0;
  while (auto item = all->next()) seen += item->has_value() ? 1 : 0;
  // An entry that came back as an error is not counted, so the total matches only if all the pairs
  // were stored and could be read. This pass runs after the timed loop and does not affect the
  // insert rate.
  if (seen != COUNT) std::abort();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}
// One iteration is a complete load of COUNT keys, so a single one is enough; a further one would
// start again with a new store.
BENCHMARK(BM_BtreeInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MapInsert(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.map.clear();
    for (const auto& k : w.keys) w.map.insert_or_assign(k, w.value);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}
BENCHMARK(BM_MapInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BtreeGet(benchmark::State& state) {
  World& w = world();
  auto tree = Btree::create(w.root, page_store::PageHint::Clean, nullptr, w.mem, TreeLayout{});
  if (!tree) std::abort();
  // BM_MapGet uses the same seed, so both lookups ask for the same sequence of keys.
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto g = tree->get(bytes_of(w.keys[rng() % COUNT]));
    if (!g || !*g) std::abort();
    benchmark::DoNotOptimize((*g)->bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BtreeGet);

void BM_MapGet(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto it = w.map.find(w.keys[rng() % COUNT]);
    if (it == w.map.end()) std::abort();
    benchmark::DoNotOptimize(it->second.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGet);

void BM_BtreeScan100(benchmark::State& state) {
  World& w = world();
  auto tree = Btree::create(w.root, page_store::PageHint::Clean, nullptr, w.mem, TreeLayout{});
  if (!tree) std::abort();
  std::mt19937_64 rng(9);
  for (auto _ : state) {
    auto it = tree->range(KeyRange::from(bytes_of(w.keys[rng() % COUNT])));
    if (!it) std::abort();
    for (std::size_t i = 0; i < SCAN; ++i) {
      auto item = it->next();
      // A scan that starts among the last 99 keys ends early but still counts as SCAN items. That
      // is about 1 start in 10,000, too few to move the rate.
      if (!item) break;
      benchmark::DoNotOptimize((*item)->value_bytes().data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * SCAN));
}
BENCHMARK(BM_BtreeScan100);

void BM_MapScan100(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 rng(9);
  for (auto _ : state) {
    // The key exists, so lower_bound lands on it and the scan includes its starting pair. The seed
    // is that of BM_BtreeScan100, so the starting keys match.
    auto it = w.map.lower_bound(w.keys[rng() % COUNT]);
    for (std::size_t i = 0; i < SCAN && it != w.map.end(); ++i, ++it) benchmark::DoNotOptimize(it->second.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * SCAN));
}
BENCHMARK(BM_MapScan100);

}  // namespace

BENCHMARK_MAIN();
