#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace corvane::service::net {

// Descriptors kept back from the listeners for everything else the process
// opens: the store's files, the listening sockets, peer calls, logs.
inline constexpr std::size_t kReservedDescriptors = 64;

// The listeners that share the descriptor limit (HTTP, typed RPC, newline
// TCP). Each gets an equal share, so one listener held full by idle
// connections never starves the others.
inline constexpr std::size_t kListenerShares = 3;

// The connections one listener may hold open at once: its share of the
// process's open-descriptor limit (RLIMIT_NOFILE, soft) after the reserve,
// at least 8 and at most 65,536.
[[nodiscard]] std::size_t listener_connection_cap();

// The connections one listener may hold open so that what they hold
// outside the memory budget (`outside` bytes each: the connection's
// allowance, its buffers and its task) fits, beside the other listeners'
// connections, in as much again as the budget: its share of `budget`
// divided by `outside`, at least 8. A listener's cap is the smaller of
// this and its share of the descriptors.
[[nodiscard]] std::size_t memory_connection_cap(std::size_t budget, std::size_t outside);

// Counts the open connections of one listener against its cap. A listener
// takes a slot for each accepted connection before serving it and refuses
// (closes at once) a connection for which no slot is left; the slot goes back
// when the connection's task drops it. Safe to use from any thread.
class ConnectionCap {
 public:
  // Holds one connection's place; movable, released on destruction.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : count_(std::move(other.count_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (count_) count_->fetch_sub(1);
    }

   private:
    friend class ConnectionCap;
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  explicit ConnectionCap(std::size_t limit = listener_connection_cap())
      : limit_(limit), count_(std::make_shared<std::atomic<std::size_t>>(0)) {}
  // The open connections counted in `count` (at 0), which whoever watches
  // the listener reads too; none: a count of its own.
  ConnectionCap(std::size_t limit, std::shared_ptr<std::atomic<std::size_t>> count)
      : limit_(limit), count_(count ? std::move(count) : std::make_shared<std::atomic<std::size_t>>(0)) {}

  // A slot, or none when `limit()` connections are open.
  [[nodiscard]] std::optional<Slot> try_take();

  // After a refusal: whether it is the first since a slot was last taken,
  // so that a flood of refused connections is logged once, not once each.
  [[nodiscard]] bool first_refusal() { return !refusing_.exchange(true); }

  [[nodiscard]] std::size_t limit() const { return limit_; }
  [[nodiscard]] std::size_t open() const { return count_->load(); }

 private:
  std::size_t limit_;                                  // constant after construction
  std::shared_ptr<std::atomic<std::size_t>> count_;    // shared with the slots
  std::atomic<bool> refusing_{false};                  // refused since the last take
};

}  // namespace corvane::service::net
