#pragma once

// A read that holds a store: it reads the braid with a given content hash
// on a thread of its own and keeps it lent until released. On the in-memory
// store it holds the braid map's read lock all that time, as a long query
// does, so a write that needs the lock must wait or go elsewhere.

#include <future>
#include <optional>
#include <thread>

#include "corvane-core/memory/allowance.hpp"
#include "corvane-store/braid_store.hpp"

namespace corvane::store::testing {

class ReadLockHolder {
 public:
  // Returns once the braid is lent, or once the read has found none
  // (holds() tells).
  ReadLockHolder(BraidStore& store, const core::types::ContentHash& hash) {
    std::promise<void> lent;
    auto holding = lent.get_future();
    thread_ = std::thread([this, &store, hash, lent = std::move(lent)]() mutable {
      (void)store.lend_by_hash(
          hash,
          [&](const core::braid::Braid&) {
            holds_ = true;
            lent.set_value();
            released_.wait();
          },
          core::memory::unlimited());
      if (!holds_) lent.set_value();
    });
    holding.wait();
  }
  ~ReadLockHolder() {
    release();
    thread_.join();
  }
  ReadLockHolder(const ReadLockHolder&) = delete;
  ReadLockHolder& operator=(const ReadLockHolder&) = delete;

  // Whether the braid was lent (and is, until released).
  [[nodiscard]] bool holds() const { return holds_; }

  void release() {
    if (!let_go_) return;
    let_go_->set_value();
    let_go_.reset();
  }

 private:
  std::optional<std::promise<void>> let_go_{std::in_place};
  std::shared_future<void> released_ = let_go_->get_future().share();
  bool holds_ = false;  // written by the thread before the constructor returns
  std::thread thread_;
};

}  // namespace corvane::store::testing
