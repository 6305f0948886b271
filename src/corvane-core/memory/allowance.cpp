/*
 * Hands out one function-local static whose takes all succeed; no shared_ptr owns it, so an
 * AllowanceHandle merely refers to it.
 */
#include "corvane-core/memory/allowance.hpp"

namespace corvane::core::memory {

namespace {

class Unlimited final : public Allowance {
 protected:
  bool try_take(std::size_t) override { return true; }
  void return_bytes(std::size_t) override {}
};

}  // namespace

Allowance& unlimited() {
  static Unlimited allowance;
  return allowance;
}

}  // namespace corvane::core::memory
