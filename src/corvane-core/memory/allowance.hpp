#pragma once

// What a piece of work may still take of the process's memory while it
// builds its result: a page read from a store, a graph walked, a document or
// an answer put together. Its owner (a connection serving a request) draws
// on a budget shared by the whole process; the builders below it see only
// this.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace corvane::core::memory {

// Builders take what each part of their result will hold before they make
// it, and stop when a take is refused: the work then ends without building
// more, and its caller answers that the server is busy. What was taken stays
// taken while the result lives; a builder that drops a part it took for
// (a candidate pushed out of a page) gives it back. Safe to use from several
// threads at once (a computation may fan out over a pool).
class Allowance : public std::enable_shared_from_this<Allowance> {
 public:
  Allowance() = default;
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;
  virtual ~Allowance() = default;

  // Takes `bytes` more; false, with nothing taken, when they are not to be
  // had. A refusal is remembered (refused()).
  [[nodiscard]] bool take(std::size_t bytes) {
    if (bytes == 0 || try_take(bytes)) return true;
    refused_.store(true, std::memory_order_relaxed);
    return false;
  }
  // Gives back `bytes` taken before, once what they paid for is gone.
  void give_back(std::size_t bytes) {
    if (bytes != 0) return_bytes(bytes);
  }
  // Whether a take has been refused: whatever was being built then is
  // incomplete and must not be answered as if it were whole.
  [[nodiscard]] bool refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 protected:
  [[nodiscard]] virtual bool try_take(std::size_t bytes) = 0;
  virtual void return_bytes(std::size_t bytes) = 0;

 private:
  std::atomic<bool> refused_{false};
};

// What a builder's error says when it stopped at a refused take.
inline constexpr std::string_view kBudgetSpent = "the server's memory budget is spent";

// The allowance of work that nothing limits: every take succeeds. Shared,
// and safe from any thread: it keeps no count.
[[nodiscard]] Allowance& unlimited();

// Bytes taken from an allowance for one thing, given back with it: a
// builder's share of what it holds while it works. Move-only.
class Taken {
 public:
  explicit Taken(Allowance& allowance) noexcept : allowance_(&allowance) {}
  Taken(Taken&& other) noexcept : allowance_(other.allowance_), bytes_(other.bytes_) { other.bytes_ = 0; }
  Taken& operator=(Taken&&) = delete;
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { allowance_->give_back(bytes_); }

  // Takes `bytes` more for this thing; false when refused.
  [[nodiscard]] bool take(std::size_t bytes) {
    if (!allowance_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  // Gives back `bytes` of what this thing took (at most all of it).
  void give_back(std::size_t bytes) {
    if (bytes > bytes_) bytes = bytes_;
    bytes_ -= bytes;
    allowance_->give_back(bytes);
  }
  // Settles `bound`, taken before what it bounds was made, to `actual`,
  // what that came to: gives back the difference, or takes it (false when
  // refused, with the bound still taken).
  [[nodiscard]] bool settle(std::size_t bound, std::size_t actual) {
    if (actual <= bound) {
      give_back(bound - actual);
      return true;
    }
    return take(actual - bound);
  }
  // Leaves what was taken with the allowance: the result it paid for goes
  // on to the allowance's owner, which gives it back when that is dropped.
  void keep() noexcept { bytes_ = 0; }
  [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }
  [[nodiscard]] Allowance& allowance() const noexcept { return *allowance_; }

 private:
  Allowance* allowance_;
  std::size_t bytes_ = 0;
};

// An allowance as work that may outlive its caller holds it (a job on a
// pool, which runs on when a server shut down with it in flight destroys
// the task that waits for it): one owned by a shared_ptr (every one the
// service makes) is kept alive by the handle; another (a test's own) is
// only referred to, and must outlive the work.
class AllowanceHandle {
 public:
  explicit AllowanceHandle(Allowance& allowance) : keep_(allowance.weak_from_this().lock()), allowance_(&allowance) {}
  [[nodiscard]] Allowance& operator*() const noexcept { return *allowance_; }

 private:
  std::shared_ptr<Allowance> keep_;
  Allowance* allowance_;
};

}  // namespace corvane::core::memory
