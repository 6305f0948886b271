#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::service::net {

// The service's shutdown as everything below the run sees it: false at
// start, set once when the service begins to stop. Copies share one flag.
// Accept loops and connections subscribe to it and stop when it fires;
// request handlers that store many braids read it between them.
//
// Thread safety: every call may come from any thread; the subscribers run
// on the thread that fires, outside the lock.
class ShutdownWatch {
 public:
  ShutdownWatch() : state_(std::make_shared<State>()) {}

  // Sets the flag and runs every subscriber once; later calls do nothing.
  void fire();
  [[nodiscard]] bool fired() const noexcept { return state_->fired.load(std::memory_order_acquire); }

  // Runs `fn` once when the flag is set (at once, in this call, when it
  // already is). The answer identifies the subscription for forget().
  std::uint64_t on_fire(std::function<void()> fn);
  // A subscription forgotten while the flag fires may still run once.
  void forget(std::uint64_t id);

 private:
  struct State {
    std::atomic<bool> fired{false};
    std::mutex mu;
    std::uint64_t next_id = 1;                               // guarded by mu
    std::map<std::uint64_t, std::function<void()>> waiting;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::service::net
