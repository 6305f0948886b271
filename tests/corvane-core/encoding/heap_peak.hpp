#pragma once

// What operator new holds, counted by the program's own replacement of it
// (heap_peak_new.hpp, compiled into one source file of each program that
// counts): the usable size of every block handed out and not yet taken
// back, the most of it held at once, and the largest single block.
// Programs without the replacement do not link these.

#include <cstddef>

namespace corvane::testing {

// Held now.
[[nodiscard]] std::size_t heap_now() noexcept;
// The most held at once since the last reset_heap_peak().
[[nodiscard]] std::size_t heap_peak() noexcept;
// Starts a new peak from what is held now.
void reset_heap_peak() noexcept;
// The largest block asked for since the last reset_largest_allocation().
[[nodiscard]] std::size_t largest_allocation() noexcept;
void reset_largest_allocation() noexcept;
// Whether this program counts at all: not under the thread sanitizer,
// whose run time keeps operator new to itself.
[[nodiscard]] bool heap_counted() noexcept;

// The most `work()` held at once beyond what was held before it, what it
// returned included. What it returned is destroyed after the peak is read:
// taking a value apart is its holder's work, not the work that made it.
template <class Work>
[[nodiscard]] std::size_t peak_during(Work&& work) {
  const std::size_t before = heap_now();
  reset_heap_peak();
  auto result = work();
  const std::size_t peak = heap_peak();
  (void)result;
  return peak > before ? peak - before : 0;
}

}  // namespace corvane::testing
