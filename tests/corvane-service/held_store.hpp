#pragma once

// A blocking pool of one thread that a test holds: while it is held, a job
// handed to it (a store's work, say) waits in flight, and its request with
// it, until the test lets the pool go.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "corvane-service/app/app_state.hpp"
#include "corvane-service/backend/braid_backend.hpp"
#include "forwarding_store.hpp"

namespace corvane::service::testing {

class HeldStore {
 public:
  // Held from the start.
  HeldStore() {
    boost::asio::post(pool_, [this] {
      std::unique_lock lock(mu_);
      let_go_.wait(lock, [this] { return released_; });
    });
  }
  ~HeldStore() {
    release();
    pool_.join();
  }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  void release() {
    const std::lock_guard lock(mu_);
    released_ = true;
    let_go_.notify_all();
  }
  [[nodiscard]] boost::asio::any_io_executor executor() { return pool_.get_executor(); }

  // A state over an in-memory store whose work runs on this pool, as a
  // persistent store's does.
  [[nodiscard]] app::AppState state() {
    auto backend = std::make_shared<const backend::BraidBackend>(
        backend::BraidBackend::persistent(std::make_shared<store::testing::ForwardingStore>(), executor()));
    app::AppOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return app::AppState::with_store(std::move(backend), core::agents::Did("did:ambrel:test"), options);
  }

 private:
  boost::asio::thread_pool pool_{1};
  std::mutex mu_;
  std::condition_variable let_go_;
  bool released_ = false;  // guarded by mu_
};

}  // namespace corvane::service::testing
