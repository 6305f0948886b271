/*
 * Subscribers wait in a map until the one fire() that flips the flag swaps them out under the lock
 * and runs them in order of subscription; later ones run inside on_fire() itself.
 */
#include "corvane-service/net/shutdown_watch.hpp"

#include <vector>

namespace corvane::service::net {

void ShutdownWatch::fire() {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired.exchange(true, std::memory_order_acq_rel)) return;
    run.swap(state_->waiting);
  }
  for (auto& [id, fn] : run) fn();
}

std::uint64_t ShutdownWatch::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired.load(std::memory_order_acquire)) {
      const std::uint64_t id = state_->next_id++;
      state_->waiting.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so 0 matches no entry in forget().
  return 0;
}

void ShutdownWatch::forget(std::uint64_t id) {
  std::lock_guard lock(state_->mu);
  state_->waiting.erase(id);
}

}  // namespace corvane::service::net
