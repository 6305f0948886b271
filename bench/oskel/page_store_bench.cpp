// Speed of the page store: a read-cache hit of a 4 KiB page, allocating and
// freeing single pages (with and without writing them, and the buddy
// allocator alone), and a durable commit of one dirty page measured against
// the machine's own pwrite + fdatasync of 4 KiB.
//
// The allocate/free benchmarks count one allocate + free pair per iteration:
// items_per_second is pairs per second, single_ops_per_second counts the
// allocations and the frees separately (twice as many).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oskel/tree_store/page_store/buddy_allocator.hpp"
#include "oskel/tree_store/page_store/file_backend.hpp"
#include "oskel/tree_store/page_store/in_memory_backend.hpp"
#include "oskel/tree_store/page_store/page_manager.hpp"

namespace {

using namespace oskel::tree_store::page_store;

constexpr std::size_t PAGE = 4096;
constexpr std::size_t READ_CACHE = 966367638;
constexpr std::size_t WRITE_BUFFER = 107374182;

std::unique_ptr<TransactionalMemory> in_memory_store() {
  auto mem = TransactionalMemory::create(std::make_unique<InMemoryBackend>(), true, PAGE, std::nullopt, READ_CACHE,
                                         WRITE_BUFFER, true);
  if (!mem || !(*mem)->begin_repair() || !(*mem)->end_repair() || !(*mem)->begin_writable()) std::abort();
  return std::move(*mem);
}

std::filesystem::path bench_file(const char* name) {
  const char* dir = std::getenv("OSKEL_BENCH_DIR");
  return std::filesystem::path(dir ? dir : std::filesystem::temp_directory_path().c_str()) /
         (std::string("oskel-bench-") + name + "-" + std::to_string(::getpid()));
}

void BM_ReadCacheHit(benchmark::State& state) {
  auto mem = in_memory_store();
  auto ignore = PageTrackerPolicy::ignore();
  const PageNumber page = mem->allocate(PAGE, ignore)->get_page_number();
  if (!mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false)) std::abort();
  if (!mem->get_page_extended(page, PageHint::Clean)) std::abort();  // now cached
  for (auto _ : state) {
    auto p = mem->get_page_extended(page, PageHint::Clean);
    benchmark::DoNotOptimize(p->memory().data());
  }
}
BENCHMARK(BM_ReadCacheHit)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReadCacheHitWriterHint(benchmark::State& state) {
  auto mem = in_memory_store();
  auto ignore = PageTrackerPolicy::ignore();
  const PageNumber page = mem->allocate(PAGE, ignore)->get_page_number();
  if (!mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false)) std::abort();
  for (auto _ : state) {
    auto p = mem->get_page(page);
    benchmark::DoNotOptimize(p->memory().data());
  }
}
BENCHMARK(BM_ReadCacheHitWriterHint)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_AllocateFreePage(benchmark::State& state) {
  auto mem = in_memory_store();
  auto ignore = PageTrackerPolicy::ignore();
  for (auto _ : state) {
    PageNumber number;
    {
      auto page = mem->allocate(PAGE, ignore);
      number = page->get_page_number();
    }  // the buffer goes back to the write buffer
    mem->free(number, ignore);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["single_ops_per_second"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllocateFreePage)->Repetitions(5)->ReportAggregatesOnly(true);

// The same cycle with the page written in between, as a tree builder does: a
// new page starts as the shared zero page and gets its own (zeroed) buffer at
// its first write, which this variant pays for.
void BM_AllocateWriteFreePage(benchmark::State& state) {
  auto mem = in_memory_store();
  auto ignore = PageTrackerPolicy::ignore();
  std::uint8_t n = 0;
  for (auto _ : state) {
    PageNumber number;
    {
      auto page = mem->allocate(PAGE, ignore);
      page->memory_mut()[0] = ++n;
      benchmark::DoNotOptimize(page->memory().data());
      number = page->get_page_number();
    }
    mem->free(number, ignore);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["single_ops_per_second"] =
      benchmark::Counter(2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllocateWriteFreePage)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BuddyAllocFree(benchmark::State& state) {
  BuddyAllocator allocator(1u << 20, 1u << 20);
  for (int i = 0; i < 1000; ++i) (void)allocator.alloc(0);  // a region in use
  for (auto _ : state) {
    const auto b = allocator.alloc(0);
    allocator.free(*b, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuddyAllocFree)->Repetitions(5)->ReportAggregatesOnly(true);

// The allocator in the state of BM_AllocateFreePage: a new file's region 0,
// whose only free block is pages 0-255, so every allocation splits eight
// times and every free merges eight times.
void BM_BuddyAllocFreeNewFile(benchmark::State& state) {
  BuddyAllocator allocator(257, 1u << 20);
  (void)allocator.alloc(0);  // page 256, as the region tracker page takes it
  for (auto _ : state) {
    const auto b = allocator.alloc(0);
    allocator.free(*b, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuddyAllocFreeNewFile)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DurableCommitOnePage(benchmark::State& state) {
  const auto path = bench_file("commit");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  auto backend = FileBackend::create(fd);
  if (!backend) std::abort();
  auto mem = TransactionalMemory::create(std::move(*backend), true, PAGE, std::nullopt, READ_CACHE, WRITE_BUFFER,
                                         true);
  if (!mem || !(*mem)->begin_repair() || !(*mem)->end_repair() || !(*mem)->begin_writable()) std::abort();
  auto ignore = PageTrackerPolicy::ignore();
  std::optional<PageNumber> previous;
  std::uint64_t id = 1;
  for (auto _ : state) {
    if (previous) (*mem)->free(*previous, ignore);
    {
      auto page = (*mem)->allocate(PAGE, ignore);
      std::fill(page->memory_mut().begin(), page->memory_mut().end(), static_cast<std::uint8_t>(id));
      previous = page->get_page_number();
    }
    if (!(*mem)->commit(std::nullopt, std::nullopt, std::nullopt, id++, false, false)) std::abort();
  }
  mem->reset();
  std::filesystem::remove(path);
}
BENCHMARK(BM_DurableCommitOnePage)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_RawPwriteFdatasync(benchmark::State& state) {
  const auto path = bench_file("raw");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<std::uint8_t> page(PAGE, 1);
  if (::ftruncate(fd, 1 << 20) != 0) std::abort();
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), PAGE, 8 * PAGE) != static_cast<ssize_t>(PAGE)) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
  }
  ::close(fd);
  std::filesystem::remove(path);
}
BENCHMARK(BM_RawPwriteFdatasync)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
