#include "corvane-service/net/memory_budget.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <utility>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-service/net/allocator_policy.hpp"

namespace corvane::service::net {

namespace asio = boost::asio;

std::size_t default_memory_budget() {
  constexpr std::size_t kLow = 64 * kMiB;
  constexpr std::size_t kHigh = 512 * kMiB;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return kLow;
  const std::size_t physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
  return std::clamp(physical / 8, kLow, kHigh);
}

// One acquire() waiting. Its timer expires at the deadline; a grant cancels
// it on the waiter's own executor, which wakes the waiter.
struct MemoryBudget::Waiter {
  Waiter(std::size_t n, asio::steady_timer t) : bytes(n), timer(std::move(t)) {}
  const std::size_t bytes;
  asio::steady_timer timer;  // touched only on its executor
  bool granted = false;      // guarded by the budget's mu_
};

MemoryBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Grant& MemoryBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Grant::raise_to(std::size_t bytes) {
  if (bytes <= bytes_ || !budget_) return;
  budget_->add(bytes - bytes_);
  bytes_ = bytes;
}

void MemoryBudget::Grant::shrink_to(std::size_t bytes) {
  if (bytes >= bytes_) return;
  const std::size_t returned = bytes_ - bytes;
  bytes_ = bytes;
  budget_->release(returned);
}

std::shared_ptr<MemoryBudget> MemoryBudget::create(std::size_t limit) {
  return std::shared_ptr<MemoryBudget>(new MemoryBudget(std::max(limit, kMinimumMemoryBudget)));
}

std::optional<MemoryBudget::Grant> MemoryBudget::try_acquire(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (!take_now(bytes)) return std::nullopt;
  return Grant(shared_from_this(), bytes);
}

bool MemoryBudget::take_now(std::size_t bytes) {
  if (!queue_.empty() || used_ + bytes > limit_) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

MemoryBudget::Grant MemoryBudget::charge(std::size_t bytes) {
  add(bytes);
  return Grant(shared_from_this(), bytes);
}

void MemoryBudget::add(std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  used_ += bytes;
  peak_ = std::max(peak_, used_);
}

// A waiter's place in the queue while its acquire() waits. Dropped with a
// coroutine that never resumes (its executor went away), it still leaves
// the queue, and bytes granted to it go back.
class MemoryBudget::Enqueued {
 public:
  Enqueued(std::shared_ptr<MemoryBudget> budget, std::shared_ptr<Waiter> waiter)
      : budget_(std::move(budget)), waiter_(std::move(waiter)) {}
  Enqueued(const Enqueued&) = delete;
  Enqueued& operator=(const Enqueued&) = delete;
  ~Enqueued() {
    if (!settled_) (void)settle(false);
  }

  // Whether the bytes were granted; they then belong to the caller when
  // `keep`, else they go back. The waiter leaves the queue either way.
  bool settle(bool keep) {
    settled_ = true;
    std::deque<std::shared_ptr<Waiter>> woken;
    bool granted = false;
    {
      std::lock_guard lock(budget_->mu_);
      granted = waiter_->granted;
      if (!granted) {
        std::erase(budget_->queue_, waiter_);
        // The waiter leaving may have been the one holding up those behind it.
        budget_->grant_front(woken);
      }
    }
    wake(woken);
    if (granted && !keep) budget_->release(waiter_->bytes);
    return granted;
  }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::shared_ptr<Waiter> waiter_;
  bool settled_ = false;
};

asio::awaitable<tl::expected<MemoryBudget::Grant, BudgetRefusal>> MemoryBudget::acquire(std::size_t bytes,
                                                                                        Clock::time_point deadline) {
  if (bytes > limit_) co_return tl::unexpected(BudgetRefusal::TooLarge);
  auto waiter = std::make_shared<Waiter>(bytes, asio::steady_timer(co_await asio::this_coro::executor, deadline));
  {
    std::lock_guard lock(mu_);
    if (take_now(bytes)) co_return Grant(shared_from_this(), bytes);
    queue_.push_back(waiter);
  }
  Enqueued place(shared_from_this(), waiter);
  auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (place.settle(true)) co_return Grant(shared_from_this(), bytes);
  co_return tl::unexpected(ec == asio::error::operation_aborted ? BudgetRefusal::Cancelled : BudgetRefusal::TimedOut);
}

void MemoryBudget::release(std::size_t bytes) {
  std::deque<std::shared_ptr<Waiter>> woken;
  bool empty = false;
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    grant_front(woken);
    empty = used_ == 0;
  }
  wake(woken);
  if (empty) return_free_memory_soon();
}

void MemoryBudget::grant_front(std::deque<std::shared_ptr<Waiter>>& woken) {
  while (!queue_.empty() && used_ + queue_.front()->bytes <= limit_) {
    auto waiter = std::move(queue_.front());
    queue_.pop_front();
    used_ += waiter->bytes;
    waiter->granted = true;
    woken.push_back(std::move(waiter));
  }
  peak_ = std::max(peak_, used_);
}

void MemoryBudget::wake(std::deque<std::shared_ptr<Waiter>>& woken) {
  for (auto& waiter : woken) {
    auto executor = waiter->timer.get_executor();
    asio::post(executor, [w = std::move(waiter)] { w->timer.cancel(); });
  }
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t MemoryBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace corvane::service::net
