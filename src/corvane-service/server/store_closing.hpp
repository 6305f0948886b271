#pragma once

// The end of the run's store as the stop sees it. The persistent store's
// close (the engine's last commit, which spares the next start a repair,
// and its sync) runs when the last holder of the store lets go of it, on
// that holder's thread: a connection's, a pool job's or the run's own. The
// stop waits for it before it says that it shut down cleanly.

#include <atomic>
#include <memory>

#include "corvane-store/braid_store.hpp"

namespace corvane::service::server {

// Thread safety: every call may come from any thread; copies share one
// state.
class StoreClosing {
 public:
  StoreClosing() : state_(std::make_shared<State>()) {}

  // `store`, handed out so that this sees its end: once the last copy of
  // the answer is dropped, `store` is dropped, and with it (when nothing
  // else holds it) the store closes; closed() is true after that.
  [[nodiscard]] std::shared_ptr<store::BraidStore> watch(std::shared_ptr<store::BraidStore> store) const;

  // Whether a store was handed out by watch().
  [[nodiscard]] bool watching() const noexcept { return state_->watching.load(std::memory_order_acquire); }
  // Whether the store handed out has been let go of and closed.
  [[nodiscard]] bool closed() const noexcept { return state_->closed.load(std::memory_order_acquire); }

 private:
  struct State {
    std::atomic<bool> watching{false};
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::service::server
