#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace corvane::service::net {

inline constexpr std::size_t kMiB = 1024 * 1024;

// What one connection may hold (a request being read, an answer being
// written) without drawing on the budget: small requests never wait for it
// nor touch its lock.
inline constexpr std::size_t kConnectionAllowance = 64 * 1024;

// The smallest budget: two requests of the largest size any listener takes
// (8 MiB), each with the decoded form made of it, always fit, so a request
// within the limits is never refused as too large for the budget.
inline constexpr std::size_t kMinimumMemoryBudget = 32 * kMiB;

// The budget taken when none is configured: an eighth of the machine's
// physical memory, at least 64 MiB and at most 512 MiB.
[[nodiscard]] std::size_t default_memory_budget();

// Why acquire() answered no grant.
enum class BudgetRefusal {
  TooLarge,   // more bytes than the whole budget
  TimedOut,   // the deadline passed first
  Cancelled,  // the wait was cancelled
};

// One byte budget for everything clients make the process hold beyond
// their allowance: requests being read and decoded, answers built or
// waiting to be written, on every listener. Acquiring is first come, first
// served: a waiter is granted only after every waiter before it, so a large
// request is never overtaken for ever by small ones. Safe to use from any
// thread.
//
// Memory is acquired, waiting, only by a connection that holds nothing from
// the budget (before it reads a large request), so no two connections ever
// wait on each other. What a connection builds afterwards (a decoded form
// larger than foreseen, an answer) is charged at once, even past the limit:
// it exists already, and the waiters then wait until it is given back.
//
// Each time the bytes in use fall back to zero the allocator is asked to
// give its free memory back to the system once things are quiet: after a
// burst the process returns close to its resting size.
class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes drawn from the budget; they go back when the grant is dropped.
  // Move-only; an empty grant holds nothing.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant() { reset(); }

    [[nodiscard]] std::size_t size() const noexcept { return bytes_; }
    // Gives back what is held above `bytes` (nothing when it holds less).
    void shrink_to(std::size_t bytes);
    // Holds `bytes` when it holds less, charging the difference at once as
    // MemoryBudget::charge does: for memory that grew while held. A grant
    // that never came from a budget stays empty.
    void raise_to(std::size_t bytes);
    // Gives back everything.
    void reset() { shrink_to(0); }

   private:
    friend class MemoryBudget;
    Grant(std::shared_ptr<MemoryBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // A budget of `limit` bytes (at least kMinimumMemoryBudget).
  [[nodiscard]] static std::shared_ptr<MemoryBudget> create(std::size_t limit);

  // `bytes` from the budget, waiting behind earlier waiters until they are
  // free or `deadline` passes. The wait is cancellable (its cancellation
  // slot) and resumes on the caller's executor, which must run one handler
  // at a time (a strand or a single-threaded context). More than the whole
  // budget is refused at once.
  [[nodiscard]] boost::asio::awaitable<tl::expected<Grant, BudgetRefusal>> acquire(std::size_t bytes,
                                                                                   Clock::time_point deadline);
  // `bytes` if they are free now and nobody waits; none otherwise.
  [[nodiscard]] std::optional<Grant> try_acquire(std::size_t bytes);
  // `bytes` at once, even past the limit: for memory already built. The
  // grant can be raised later (zero bytes make an empty one that can).
  [[nodiscard]] Grant charge(std::size_t bytes);

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  // Bytes granted now, the most ever granted at once, and the waiters.
  [[nodiscard]] std::size_t in_use() const;
  [[nodiscard]] std::size_t peak() const;
  [[nodiscard]] std::size_t waiting() const;

  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

 private:
  struct Waiter;
  class Enqueued;
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  void release(std::size_t bytes);
  void add(std::size_t bytes);
  // Takes `bytes` when they are free and nobody waits; mu_ is held.
  bool take_now(std::size_t bytes);
  // Grants the waiters at the front that now fit; answers those to wake.
  void grant_front(std::deque<std::shared_ptr<Waiter>>& woken);
  static void wake(std::deque<std::shared_ptr<Waiter>>& woken);

  const std::size_t limit_;
  mutable std::mutex mu_;
  // Below is guarded by mu_.
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;  // waiters, oldest first
};

}  // namespace corvane::service::net
