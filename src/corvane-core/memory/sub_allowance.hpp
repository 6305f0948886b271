#pragma once

// An allowance drawn from another for work whose result goes before its
// caller is done with it (a braid read only to be tested or lent, a record
// written only to be stored): whatever the work takes from it and leaves
// taken is given back to the other when it goes.

#include <atomic>
#include <cstddef>

#include "corvane-core/memory/allowance.hpp"

namespace corvane::core::memory {

// Takes from `parent` and gives back to it; a refusal is remembered by both.
// Made with std::make_shared where a pool job may hold it (through an
// AllowanceHandle), it keeps a parent owned by a shared_ptr alive in turn.
class SubAllowance final : public Allowance {
 public:
  explicit SubAllowance(Allowance& parent) : parent_(parent) {}
  SubAllowance(const SubAllowance&) = delete;
  SubAllowance& operator=(const SubAllowance&) = delete;
  ~SubAllowance() override { (*parent_).give_back(held_.load(std::memory_order_relaxed)); }

  // What is taken from the parent through this allowance now.
  [[nodiscard]] std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  // The most it held at once.
  [[nodiscard]] std::size_t peak() const noexcept { return peak_.load(std::memory_order_relaxed); }

 protected:
  bool try_take(std::size_t bytes) override {
    if (!(*parent_).take(bytes)) return false;
    const std::size_t now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t seen = peak_.load(std::memory_order_relaxed);
    while (now > seen && !peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return true;
  }
  // Gives back at most what is held, as Taken does.
  void return_bytes(std::size_t bytes) override {
    std::size_t now = held_.load(std::memory_order_relaxed);
    std::size_t back = 0;
    do {
      back = bytes < now ? bytes : now;
    } while (!held_.compare_exchange_weak(now, now - back, std::memory_order_relaxed));
    (*parent_).give_back(back);
  }

 private:
  AllowanceHandle parent_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace corvane::core::memory
