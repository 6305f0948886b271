#pragma once

// One run of work that draws on an allowance, with what the heap held for
// it, counted by the program's own operator new (encoding/heap_peak_new.hpp,
// which the program includes once). Shared by the tests of every library
// whose work draws as it grows.

#include <cstddef>

#include "encoding/heap_peak.hpp"

namespace corvane::core::memory::testing {

// Whether the work made its result, whether it stopped at a refused take,
// what the result held on the heap while it lived, and the most the work
// held at once beyond what was held before it.
struct AllowanceRun {
  bool made = false;
  bool spent = false;
  std::size_t held = 0;
  std::size_t peak = 0;
};

// Runs `work()`, which answers a tl::expected whose error is `spent` when a
// take was refused. The counts are read while the result lives; it is
// destroyed before this returns.
template <class Work, class Error>
[[nodiscard]] AllowanceRun run_counted(Work&& work, const Error& spent) {
  AllowanceRun run;
  const std::size_t before = corvane::testing::heap_now();
  corvane::testing::reset_heap_peak();
  {
    auto result = work();
    run.peak = corvane::testing::heap_peak() - before;
    run.held = corvane::testing::heap_now() - before;
    run.made = result.has_value();
    run.spent = !result && result.error() == spent;
  }
  return run;
}

}  // namespace corvane::core::memory::testing
