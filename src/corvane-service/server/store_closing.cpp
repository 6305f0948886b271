#include "corvane-service/server/store_closing.hpp"

namespace corvane::service::server {

std::shared_ptr<store::BraidStore> StoreClosing::watch(std::shared_ptr<store::BraidStore> store) const {
  store::BraidStore* raw = store.get();
  state_->watching.store(true, std::memory_order_release);
  // The deleter holds the store itself: it runs when the last handle
  // handed out goes, drops the store (its close, unless something kept the
  // store otherwise) and only then says so.
  return std::shared_ptr<store::BraidStore>(raw, [held = std::move(store), state = state_](store::BraidStore*) mutable {
    held.reset();
    state->closed.store(true, std::memory_order_release);
  });
}

}  // namespace corvane::service::server
