#pragma once

// The replacement of the global operator new and delete that heap_peak.hpp
// counts with. Include it in exactly one source file of a program: it
// defines them. Blocks are counted at the allocator's usable size
// (malloc_usable_size, which the address sanitizer answers too), which is
// never more than memory::heap::block() counts for them.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "heap_peak.hpp"

namespace corvane::testing {
namespace heap_peak_detail {

inline std::atomic<std::size_t> g_now{0};
inline std::atomic<std::size_t> g_peak{0};
inline std::atomic<std::size_t> g_largest{0};

inline void raise(std::atomic<std::size_t>& to, std::size_t value) noexcept {
  std::size_t seen = to.load(std::memory_order_relaxed);
  while (value > seen && !to.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

inline void* take(std::size_t n) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) return nullptr;
  raise(g_largest, n);
  const std::size_t size = malloc_usable_size(p);
  raise(g_peak, g_now.fetch_add(size, std::memory_order_relaxed) + size);
  return p;
}

inline void give(void* p) noexcept {
  if (p == nullptr) return;
  g_now.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace heap_peak_detail

std::size_t heap_now() noexcept { return heap_peak_detail::g_now.load(std::memory_order_relaxed); }
std::size_t heap_peak() noexcept { return heap_peak_detail::g_peak.load(std::memory_order_relaxed); }
void reset_heap_peak() noexcept { heap_peak_detail::g_peak.store(heap_now(), std::memory_order_relaxed); }
std::size_t largest_allocation() noexcept { return heap_peak_detail::g_largest.load(std::memory_order_relaxed); }
void reset_largest_allocation() noexcept { heap_peak_detail::g_largest.store(0, std::memory_order_relaxed); }

}  // namespace corvane::testing

// The thread sanitizer's run time defines operator new and delete itself
// and cannot share them: under it nothing is counted (heap_counted()
// answers false) and tests of peaks skip.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_HEAP_PEAK_UNCOUNTED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_HEAP_PEAK_UNCOUNTED 1
#endif
#endif

namespace corvane::testing {
#if defined(CORVANE_HEAP_PEAK_UNCOUNTED)
bool heap_counted() noexcept { return false; }
#else
bool heap_counted() noexcept { return true; }
#endif
}  // namespace corvane::testing

#if !defined(CORVANE_HEAP_PEAK_UNCOUNTED)
// The replacements pair malloc with free; the compiler cannot see that
// every new here comes from that malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (void* p = corvane::testing::heap_peak_detail::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return corvane::testing::heap_peak_detail::take(n); }
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { corvane::testing::heap_peak_detail::give(p); }
void operator delete(void* p, std::size_t) noexcept { corvane::testing::heap_peak_detail::give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { corvane::testing::heap_peak_detail::give(p); }
void operator delete[](void* p) noexcept { corvane::testing::heap_peak_detail::give(p); }
void operator delete[](void* p, std::size_t) noexcept { corvane::testing::heap_peak_detail::give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { corvane::testing::heap_peak_detail::give(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif  // !CORVANE_HEAP_PEAK_UNCOUNTED
