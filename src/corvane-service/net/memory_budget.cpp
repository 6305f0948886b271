#include "corvane-service/net/memory_budget.hpp"

// g++ 12 reports the coroutine frame's own sized operator delete as
// mismatched with the operator new that allocated the frame (a false
// positive on Asio's awaitable frames after inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cassert>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-service/net/allocator_policy.hpp"
#include "corvane-service/net/default_budget.hpp"

namespace corvane::service::net {

namespace asio = boost::asio;

// One acquire() waiting. Its timer expires at the deadline; a grant cancels
// it on the waiter's own executor, which wakes the waiter.
struct MemoryBudget::Waiter {
  Waiter(std::size_t n, std::size_t h, asio::steady_timer t) : bytes(n), held(h), timer(std::move(t)) {}
  const std::size_t bytes;
  const std::size_t held;    // what its connection holds from the budget meanwhile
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

bool MemoryBudget::Grant::try_raise_to(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!budget_ || !budget_->try_add(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void MemoryBudget::Grant::absorb(Grant&& other) {
  if (other.bytes_ == 0) return;
  if (!budget_) budget_ = other.budget_;
  assert(budget_ == other.budget_);
  bytes_ += std::exchange(other.bytes_, 0);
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
  if (!holders_.empty() || !newcomers_.empty() || used_ + bytes > limit_) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

bool MemoryBudget::try_add(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (used_ + bytes > limit_) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

bool MemoryBudget::may_wait_holding(std::size_t held) const {
  if (held == 0) return true;
  // A waiter is served once all but what it and those behind it hold has
  // come back: walking from the back, `behind` is that for each waiter.
  std::size_t behind = held;
  for (auto it = holders_.rbegin(); it != holders_.rend(); ++it) {
    behind += (*it)->held;
    if ((*it)->bytes + behind > limit_) return false;
  }
  return true;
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
        std::erase(waiter_->held != 0 ? budget_->holders_ : budget_->newcomers_, waiter_);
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
                                                                                        Clock::time_point deadline,
                                                                                        std::size_t held) {
  if (bytes > limit_ || held > limit_ - bytes) co_return tl::unexpected(BudgetRefusal::TooLarge);
  auto waiter = std::make_shared<Waiter>(bytes, held, asio::steady_timer(co_await asio::this_coro::executor, deadline));
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    if (take_now(bytes)) co_return Grant(shared_from_this(), bytes);
    if (!may_wait_holding(held)) co_return tl::unexpected(BudgetRefusal::Busy);
    (held != 0 ? holders_ : newcomers_).push_back(waiter);
    // A holder goes ahead of the newcomers, and may be served at once.
    grant_front(woken);
  }
  wake(woken);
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
  if (bytes >= limit_ / 16) {
    return_free_memory_after_large_release();
  } else if (empty) {
    return_free_memory_soon();
  }
}

void MemoryBudget::grant_front(std::deque<std::shared_ptr<Waiter>>& woken) {
  for (auto* queue : {&holders_, &newcomers_}) {
    while (!queue->empty() && used_ + queue->front()->bytes <= limit_) {
      auto waiter = std::move(queue->front());
      queue->pop_front();
      used_ += waiter->bytes;
      waiter->granted = true;
      woken.push_back(std::move(waiter));
    }
    // A waiter that does not fit holds up every one behind it.
    if (!queue->empty()) break;
  }
  peak_ = std::max(peak_, used_);
}

void MemoryBudget::wake(std::deque<std::shared_ptr<Waiter>>& woken) {
  for (auto& waiter : woken) {
    auto executor = waiter->timer.get_executor();
    asio::post(executor, [w = std::move(waiter)] { w->timer.cancel(); });
  }
}

std::shared_ptr<MemoryBudget> budget_or_default(std::shared_ptr<MemoryBudget> memory) {
  return memory ? std::move(memory) : MemoryBudget::create(default_budget().bytes);
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t MemoryBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void MemoryBudget::reset_peak() {
  std::lock_guard lock(mu_);
  peak_ = used_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return holders_.size() + newcomers_.size();
}

}  // namespace corvane::service::net
