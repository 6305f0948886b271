#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::service::rpc {

// The service's shutdown flag: false at start, set once by the console
// interrupt. Copies share one flag. Accept loops subscribe to it and stop
// accepting when it fires.
class ShutdownWatch {
 public:
  ShutdownWatch() : state_(std::make_shared<State>()) {}

  // Sets the flag and runs every subscriber once; later calls do nothing.
  void fire();
  [[nodiscard]] bool fired() const noexcept { return state_->fired.load(std::memory_order_acquire); }

  // Runs `fn` once when the flag is set (at once, in this call, when it
  // already is). The answer identifies the subscription for forget().
  std::uint64_t on_fire(std::function<void()> fn);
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

}  // namespace corvane::service::rpc
