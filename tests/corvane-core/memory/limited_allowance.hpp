#pragma once

// An allowance for tests: refuses any take past its limit, and tells what is
// taken now, the most ever taken at once, and whether more was given back
// than was taken. Shared by the tests of every library that takes from an
// allowance.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>

#include "corvane-core/memory/allowance.hpp"

namespace corvane::core::memory::testing {

class LimitedAllowance final : public Allowance {
 public:
  explicit LimitedAllowance(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}

  [[nodiscard]] std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  [[nodiscard]] std::size_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  // Whether a give-back ever came to more than was taken.
  [[nodiscard]] bool over_returned() const {
    std::lock_guard lock(mutex_);
    return over_returned_;
  }

 protected:
  bool try_take(std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    if (bytes > limit_ - taken_) return false;
    taken_ += bytes;
    peak_ = std::max(peak_, taken_);
    return true;
  }
  void return_bytes(std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    if (bytes > taken_) {
      over_returned_ = true;
      bytes = taken_;
    }
    taken_ -= bytes;
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;         // guarded by mutex_
  std::size_t peak_ = 0;          // guarded by mutex_
  bool over_returned_ = false;    // guarded by mutex_
};

}  // namespace corvane::core::memory::testing
