#pragma once

// What the allocator holds for a value while it lives, where the allocator
// keeps a count: under the address sanitizer its count of the bytes asked
// for, otherwise glibc's count of its blocks (headers and rounding
// included). Elsewhere there is none, nor under the thread sanitizer, whose
// allocator glibc's count does not see.

#include <cstddef>
#include <optional>

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_TEST_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TEST_HEAP_ASAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_TEST_HEAP_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVANE_TEST_HEAP_TSAN 1
#endif

#if defined(CORVANE_TEST_HEAP_ASAN)
#include <sanitizer/allocator_interface.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::testing {

// Whether heap_in_use() counts whole blocks as json_footprint() and the
// decoded footprint do (glibc), rather than the bytes asked for (the
// sanitizer's count, which is smaller).
#if defined(CORVANE_TEST_HEAP_ASAN)
inline constexpr bool kHeapCountsBlocks = false;
#else
inline constexpr bool kHeapCountsBlocks = true;
#endif

// glibc counts the blocks its per-thread cache keeps for reuse as in use, so
// its count of what a value holds is off by up to what that cache holds (a
// few dozen KiB): only values of a MiB and more are compared with it, within
// that. The sanitizer's count is exact.
inline constexpr std::size_t kSmallestCompared = kHeapCountsBlocks ? 1024 * 1024 : 0;
inline constexpr std::size_t kHeapCountNoise = kHeapCountsBlocks ? 64 * 1024 : 0;

// The allocator's bytes in use now, where it keeps a count.
inline std::optional<std::size_t> heap_in_use() {
#if defined(CORVANE_TEST_HEAP_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(CORVANE_TEST_HEAP_TSAN)
  return std::nullopt;
#elif defined(__GLIBC__)
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return std::nullopt;
#endif
}

// What the allocator holds for `make()`'s result while it lives (what
// make() allocated and freed again is not counted).
template <class Make>
std::optional<std::size_t> held_by(Make make) {
  const auto before = heap_in_use();
  if (!before) return std::nullopt;
  auto value = make();
  const auto after = heap_in_use();
  return *after > *before ? *after - *before : 0;
}

// Checks `counted`, what a count said a value would hold, against `held`,
// what the allocator held for it: never less (within the allocator's
// noise), at most twice it and `slack`, and against the allocator's own
// blocks within 5%. Values too small to compare are left out.
inline void expect_counted_as_held(std::size_t counted, std::optional<std::size_t> held, std::size_t slack) {
  if (!held || *held < kSmallestCompared) return;
  EXPECT_GE(counted + kHeapCountNoise, *held);
  EXPECT_LE(counted, 2 * *held + slack);
  if (kHeapCountsBlocks) {
    EXPECT_LE(static_cast<double>(counted), 1.05 * static_cast<double>(*held + kHeapCountNoise));
  }
}

}  // namespace corvane::testing
