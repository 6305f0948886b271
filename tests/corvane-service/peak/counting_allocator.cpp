#include "counting_allocator.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "corvane-core/memory/heap_size.hpp"

// The replacements count each block as the service's own counts of what it
// holds do (core::memory::heap::block: a header word, rounded up to the
// alignment) over its usable size (malloc_usable_size, which the address
// sanitizer answers with the size asked for): what the process holds, not
// only what it asked for, and what a store or a draw counts for the same
// value whatever the allocator.
//
// g++ 12 reports operator delete as mismatched with the operator new of the
// same block once both are inlined (they are, here, by design).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::service::peak {
namespace {

constinit std::atomic<std::size_t> g_held{0};
constinit std::atomic<std::size_t> g_peak{0};

std::size_t held_by(void* p) noexcept { return core::memory::heap::block(malloc_usable_size(p)); }

void* counted(void* p) noexcept {
  if (p == nullptr) return p;
  const std::size_t size = held_by(p);
  const std::size_t held = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  g_held.fetch_sub(held_by(p), std::memory_order_relaxed);
  std::free(p);
}

void* allocate(std::size_t n) noexcept { return counted(std::malloc(n != 0 ? n : 1)); }

void* allocate_aligned(std::size_t n, std::align_val_t alignment) noexcept {
  const auto align = static_cast<std::size_t>(alignment);
  void* p = nullptr;
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n != 0 ? n : 1) != 0) return nullptr;
  return counted(p);
}

}  // namespace

std::size_t allocator_held() noexcept { return g_held.load(std::memory_order_relaxed); }

std::size_t allocator_peak() noexcept { return g_peak.load(std::memory_order_relaxed); }

void reset_allocator_peak() noexcept {
  g_peak.store(g_held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace corvane::service::peak

using corvane::service::peak::allocate;
using corvane::service::peak::allocate_aligned;
using corvane::service::peak::release;

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
