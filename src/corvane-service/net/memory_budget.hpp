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

// Why acquire() answered no grant.
enum class BudgetRefusal {
  TooLarge,   // more bytes than the whole budget, with what the waiter holds
  TimedOut,   // the deadline passed first
  Cancelled,  // the wait was cancelled
  Busy,       // waiting while holding would leave a waiter that can never be served
};

// One byte budget for everything clients make the process hold beyond
// their allowance: requests being read and the forms decoded from them,
// pages read from the store, answers built or waiting to be written, on
// every listener. Safe to use from any thread.
//
// Two ways to draw on it, one for each kind of memory:
// - Known before it is built (a request's length, the footprint of its
//   parsed or decoded form): acquire() waits until it fits. Waiters that
//   hold memory already (work under way, which gives it all back once done)
//   are served first, then the others; within each, first come, first
//   served, so a large request is never overtaken for ever by small ones.
// - Grows while it is built (an answer, a page read from the store):
//   Grant::try_raise_to() takes it now if it fits under the limit, or
//   refuses, and the builder stops. It does not queue behind the waiters:
//   what it builds is work already under way, which gives its memory back
//   once written.
// Nothing is ever drawn past the limit.
//
// A waiter may hold memory while it waits (a request's text while its
// parsed form waits). Such waits are safe: a holder is served once
// everything but what it and the holders behind it hold has come back, and
// a holder joins the queue only when every holder, itself included, can
// still be served that way; otherwise it is refused at once (Busy), so that
// waiters can never hold each other up for ever.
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
    // Holds `bytes` when it holds less, if the difference fits under the
    // budget's limit now: for memory that grows while it is built. False,
    // with nothing changed, when it does not fit. A grant that never came
    // from a budget holds nothing and refuses.
    [[nodiscard]] bool try_raise_to(std::size_t bytes);
    // Adds what `other` holds from the same budget to this grant.
    void absorb(Grant&& other);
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

  // `bytes` more for a caller already holding `held` from the budget,
  // waiting behind earlier waiters until they are free or `deadline`
  // passes. The wait is cancellable (its cancellation slot) and resumes on
  // the caller's executor, which must run one handler at a time (a strand
  // or a single-threaded context). Refused at once: more than the whole
  // budget with what is held (TooLarge), or a wait that could hold up the
  // waiters for ever (Busy, see above).
  [[nodiscard]] boost::asio::awaitable<tl::expected<Grant, BudgetRefusal>> acquire(std::size_t bytes,
                                                                                   Clock::time_point deadline,
                                                                                   std::size_t held = 0);
  // `bytes` if they are free now and nobody waits; none otherwise.
  [[nodiscard]] std::optional<Grant> try_acquire(std::size_t bytes);
  // An empty grant of this budget, to be raised as memory is built.
  [[nodiscard]] Grant empty_grant() { return Grant(shared_from_this(), 0); }

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  // Bytes granted now, the most ever granted at once, and the waiters.
  [[nodiscard]] std::size_t in_use() const;
  [[nodiscard]] std::size_t peak() const;
  [[nodiscard]] std::size_t waiting() const;
  // Starts the peak afresh from the bytes granted now: the most granted at
  // once during one piece of work is then peak() once it is done.
  void reset_peak();

  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

 private:
  struct Waiter;
  class Enqueued;
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  void release(std::size_t bytes);
  // Takes `bytes` if they fit under the limit, waiters or not.
  bool try_add(std::size_t bytes);
  // Takes `bytes` when they are free and nobody waits; mu_ is held.
  bool take_now(std::size_t bytes);
  // Whether a waiter holding `held` may join the queue and every waiter
  // still be served in turn; mu_ is held.
  [[nodiscard]] bool may_wait_holding(std::size_t held) const;
  // Grants the waiters at the front that now fit; answers those to wake.
  void grant_front(std::deque<std::shared_ptr<Waiter>>& woken);
  static void wake(std::deque<std::shared_ptr<Waiter>>& woken);

  const std::size_t limit_;
  mutable std::mutex mu_;
  // Below is guarded by mu_.
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  // The waiters, oldest first in each: those holding memory of the budget
  // (a request part read, waiting for its parsed form), served first, and
  // those holding none.
  std::deque<std::shared_ptr<Waiter>> holders_;
  std::deque<std::shared_ptr<Waiter>> newcomers_;
};

// `memory`, or when none was given a budget of the default size of its own:
// for listeners and connections run without the process's budget (tests).
[[nodiscard]] std::shared_ptr<MemoryBudget> budget_or_default(std::shared_ptr<MemoryBudget> memory);

}  // namespace corvane::service::net
