#include "corvane-service/net/allocator_policy.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::service::net {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kQuiet = 500ms;
constexpr auto kLongest = 5s;
// After a large release: what a burst frees first comes in one piece.
constexpr auto kSoon = 20ms;

void trim_now() {
#if defined(__GLIBC__)
  // Gives back every free page of every heap, not only the top of the main
  // one: parsed requests are made of many small blocks spread across the
  // worker threads' heaps.
  malloc_trim(0);
#endif
}

// One thread for the process, started on first use, that trims once the
// calls have paused.
class QuietTrimmer {
 public:
  void request(Clock::duration quiet) {
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (!pending_) first_ = now;
      pending_ = true;
      due_ = std::min(now + quiet, first_ + kLongest);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, stop, [&] { return pending_; });
      // due_ may move later while waiting; wait for the latest.
      while (!stop.stop_requested() && Clock::now() < due_) {
        const auto until = due_;
        wake_.wait_until(lock, stop, until, [&] { return due_ != until; });
      }
      if (stop.stop_requested()) return;
      pending_ = false;
      lock.unlock();
      trim_now();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  // Guarded by mu_.
  bool pending_ = false;
  Clock::time_point first_;
  Clock::time_point due_;
  std::jthread thread_;  // declared last: stopped and joined first
};

QuietTrimmer& trimmer() {
  static QuietTrimmer one;
  return one;
}

}  // namespace

void map_large_blocks_directly() {
#if defined(__GLIBC__)
  // The C library maps blocks above a threshold directly, but by default it
  // raises that threshold each time such a block is freed, up to 32 MiB: after
  // one burst of 8 MiB requests every later one comes from the heap, whose
  // top is given back only when it happens to be free. A threshold fixed here
  // keeps large buffers mapped and unmapped on their own (setting it also
  // stops the raising).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void share_few_heaps() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 4);
#endif
}

void return_free_memory_soon() { trimmer().request(kQuiet); }

void return_free_memory_after_large_release() { trimmer().request(kSoon); }

}  // namespace corvane::service::net
