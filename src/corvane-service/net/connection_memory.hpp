#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-service/net/memory_budget.hpp"

namespace corvane::service::net {

// A request text at most this long is parsed without counting first what
// parsing it builds: that stays well within a connection's allowance (a
// parsed form takes at most about 64 times its text, with the params read
// from it).
inline constexpr std::size_t kShortText = 256;

// What one connection holds of what its client made it build: the bytes
// of the request being read (the capacity of its buffer), the forms parsed
// or decoded from it, pages and answers being built, answers waiting to be
// written. The first `allowance` bytes are the connection's own; what it
// holds past them is drawn from the process's budget, so a connection
// serving small requests never touches the budget.
//
// Used by the connection's task, and by the work of one of its requests on
// other threads while the task waits for that work; safe for both. Owned
// by a shared_ptr, which the answers drawing on it share.
class ConnectionMemory {
 public:
  using Clock = MemoryBudget::Clock;

  explicit ConnectionMemory(std::shared_ptr<MemoryBudget> budget, std::size_t allowance = kConnectionAllowance);
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  // What the connection holds now, its allowance included.
  [[nodiscard]] std::size_t holds() const;
  [[nodiscard]] MemoryBudget& budget() const noexcept { return *budget_; }

  // For memory known before it is built: waits until the connection may
  // hold `bytes` more, within `deadline`, the caller's reading paused
  // meanwhile. Refused as MemoryBudget::acquire refuses, what the
  // connection already holds counting as held; the wait resumes on the
  // caller's executor, a strand or a single-threaded context, and ends when
  // the caller's cancellation slot is emitted.
  [[nodiscard]] boost::asio::awaitable<tl::expected<void, BudgetRefusal>> wait_for(std::size_t bytes,
                                                                                  Clock::time_point deadline);
  // For memory known before it is built, without waiting: `bytes` more if
  // they are within the allowance, or free in the budget with nobody
  // waiting for it; false, with nothing changed, otherwise (then wait_for).
  [[nodiscard]] bool hold_now(std::size_t bytes);
  // For memory that grows while it is built: `bytes` more if the budget
  // holds them now; false, with nothing changed, otherwise.
  [[nodiscard]] bool try_grow(std::size_t bytes);
  // What holding `bytes` more would draw from the budget in all, what it
  // draws now included. Past the budget's limit, no wait and no retry could
  // hold them: the whole budget would not.
  [[nodiscard]] std::size_t drawn_with(std::size_t bytes) const;
  // `bytes` it held are gone.
  void shrink(std::size_t bytes);
  // Holds at most `total` from now on: what is gone past it goes back.
  void shrink_to(std::size_t total);

 private:
  // What holding `total` takes from the budget.
  [[nodiscard]] std::size_t past_allowance(std::size_t total) const noexcept {
    return total > allowance_ ? total - allowance_ : 0;
  }
  // What holding `bytes` more needs from the budget beyond the grant.
  // REQUIRES: mu_ is held.
  [[nodiscard]] std::size_t shortfall(std::size_t bytes) const noexcept {
    const std::size_t past = past_allowance(total_ + bytes);
    return past - std::min(grant_.size(), past);
  }

  // Constant after construction.
  const std::shared_ptr<MemoryBudget> budget_;
  const std::size_t allowance_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::size_t total_ = 0;
  MemoryBudget::Grant grant_;  // past_allowance(total_) bytes of the budget
};

// `memory`, or when none was given a connection of its own on a budget of
// the default size: for callers whose transport counts nothing (in-process
// calls, tests).
[[nodiscard]] std::shared_ptr<ConnectionMemory> memory_or_default(std::shared_ptr<ConnectionMemory> memory);

}  // namespace corvane::service::net
