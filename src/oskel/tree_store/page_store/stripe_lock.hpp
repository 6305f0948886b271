#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace oskel::tree_store::page_store {

//! The reader-writer lock of one read-cache stripe: one word, taken and
//! released with a single atomic instruction each when uncontended.
//!
//! Every section it guards is a few map operations long and never waits for
//! I/O, so a waiter spins briefly and then yields its time slice instead of
//! sleeping in the kernel. Like the default POSIX reader-writer lock, readers
//! are preferred: a writer waits until no reader holds the lock.
//!
//! Meets the standard Lockable and SharedLockable requirements, so it is used
//! through std::unique_lock and std::shared_lock.
class StripeLock {
 public:
  StripeLock() = default;
  StripeLock(const StripeLock&) = delete;
  StripeLock& operator=(const StripeLock&) = delete;

  void lock() {
    std::uint32_t expected = 0;
    while (!state_.compare_exchange_weak(expected, WRITER, std::memory_order_acquire, std::memory_order_relaxed)) {
      wait_until([this] { return state_.load(std::memory_order_relaxed) == 0; });
      expected = 0;
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }

  void lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while (true) {
      if ((s & WRITER) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;  // `s` holds the current value
      }
      wait_until([this] { return (state_.load(std::memory_order_relaxed) & WRITER) == 0; });
      s = state_.load(std::memory_order_relaxed);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t WRITER = std::uint32_t{1} << 31;

  template <typename Ready>
  static void wait_until(Ready ready) {
    for (int spin = 0; !ready(); ++spin) {
      if (spin < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::atomic<std::uint32_t> state_{0};  // WRITER, or the number of readers
};

}  // namespace oskel::tree_store::page_store
