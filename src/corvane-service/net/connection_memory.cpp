/*
 * Tracks what one connection holds and keeps its budget grant equal to the part past the
 * allowance. Growth obtains the grant first and raises the total only then, so a refusal leaves
 * both as they were. Shrinking lowers the total first and cuts the grant to match.
 */
#include "corvane-service/net/connection_memory.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

namespace corvane::service::net {

// `budget` must not be null: the grant is made from it here, after budget_, which is declared
// earlier.
ConnectionMemory::ConnectionMemory(std::shared_ptr<MemoryBudget> budget, std::size_t allowance)
    : budget_(std::move(budget)), allowance_(allowance), grant_(budget_->empty_grant()) {}

std::size_t ConnectionMemory::holds() const {
  std::lock_guard lock(mu_);
  return total_;
}

boost::asio::awaitable<tl::expected<void, BudgetRefusal>> ConnectionMemory::wait_for(std::size_t bytes,
                                                                                    Clock::time_point deadline) {
  std::size_t need = 0;
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    held = grant_.size();
    // With an allowance of 100 and 80 held, 50 more needs 30 from the budget.
    need = shortfall(bytes);
    if (need == 0) {
      total_ += bytes;
      co_return tl::expected<void, BudgetRefusal>{};
    }
  }
  // mu_ is released before this suspension, so other work of the request can change the total and
  // the grant meanwhile.
  auto more = co_await budget_->acquire(need, deadline, held);
  if (!more) co_return tl::unexpected(more.error());
  std::lock_guard lock(mu_);
  grant_.absorb(std::move(*more));
  total_ += bytes;
  // The need was computed before the wait; if the connection shrank since, the surplus goes back
  // here.
  grant_.shrink_to(past_allowance(total_));
  co_return tl::expected<void, BudgetRefusal>{};
}

bool ConnectionMemory::hold_now(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (const std::size_t need = shortfall(bytes); need != 0) {
    auto more = budget_->try_acquire(need);
    if (!more) return false;
    grant_.absorb(std::move(*more));
  }
  total_ += bytes;
  return true;
}

bool ConnectionMemory::try_grow(std::size_t bytes) {
  std::lock_guard lock(mu_);
  // The grant is raised to a new size rather than by an amount, so growth within the allowance
  // asks for 0 bytes.
  if (!grant_.try_raise_to(past_allowance(total_ + bytes))) return false;
  total_ += bytes;
  return true;
}

std::size_t ConnectionMemory::drawn_with(std::size_t bytes) const {
  std::lock_guard lock(mu_);
  return past_allowance(total_ + bytes);
}

void ConnectionMemory::shrink(std::size_t bytes) {
  std::lock_guard lock(mu_);
  // Clamped so that giving back more than is held ends at 0 instead of wrapping.
  total_ -= std::min(bytes, total_);
  grant_.shrink_to(past_allowance(total_));
}

void ConnectionMemory::shrink_to(std::size_t total) {
  std::lock_guard lock(mu_);
  total_ = std::min(total_, total);
  grant_.shrink_to(past_allowance(total_));
}

std::shared_ptr<ConnectionMemory> memory_or_default(std::shared_ptr<ConnectionMemory> memory) {
  return memory ? std::move(memory) : std::make_shared<ConnectionMemory>(budget_or_default(nullptr));
}

}  // namespace corvane::service::net
