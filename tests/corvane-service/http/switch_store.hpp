#pragma once

// A store with switches, served through the persistent dispatch (a
// blocking pool): counting can be made to fail, a put can be made to fail
// after a number of successful ones or held until the test lets it go, and
// puts can replace like the persistent store does. A failing put answers
// the error the test chose, refused memory first if the test says so.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

#include "corvane-service/backend/braid_backend.hpp"
#include "forwarding_store.hpp"

namespace corvane::service::http::testing {

struct SwitchStore final : store::testing::ForwardingStore {
  std::atomic<bool> fail_count{false};
  std::atomic<bool> replace_on_put{false};
  std::atomic<int> puts_before_failure{-1};  // -1: never fail a put
  std::atomic<int> puts_begun{0};            // counted before put_mutex is taken
  // Called with its allowance by a failing put before it fails, when set
  // (a test makes the allowance refuse a take there, as a put refused
  // memory does); set before the puts begin.
  std::function<void(core::memory::Allowance&)> on_failing_put;
  // What a failing put answers; set before the puts it fails begin.
  store::StoreError failure{store::StoreError::Kind::Internal, "disk full"};

  // Called on the pool after each put that stored its braid; set before
  // the puts begin (a test begins a shutdown there, between two braids).
  std::function<void()> after_put;

  // A test holding put_mutex holds every put.
  store::StoreResult<void> put(const core::braid::Braid& b, core::memory::Allowance& a) override {
    ++puts_begun;
    std::lock_guard lock(put_mutex);
    if (puts_before_failure.load() == 0) {
      if (on_failing_put) on_failing_put(a);
      return tl::unexpected(failure);
    }
    if (puts_before_failure.load() > 0) --puts_before_failure;
    if (replace_on_put) (void)inner.remove(b.id, a);
    auto stored = inner.put(b, a);
    if (stored && after_put) after_put();
    return stored;
  }
  // Through this store's own put, so its switches apply. The test and the
  // put are two steps here: no test races on them through this store.
  store::StoreResult<std::optional<store::AccessTerms>> put_if_replaceable(const core::braid::Braid& b,
                                                                            const store::BraidCondition& may_replace,
                                                                            core::memory::Allowance& a) override {
    auto stored = inner.get(b.id, a);
    if (!stored) return tl::unexpected(std::move(stored.error()));
    if (*stored) {
      const auto terms = store::access_terms(**stored, may_replace.reader_or_null());
      if (!may_replace.accepts(terms)) return terms;
    }
    if (auto put_done = put(b, a); !put_done) return tl::unexpected(std::move(put_done.error()));
    return std::optional<store::AccessTerms>();
  }
  store::StoreResult<std::uint64_t> count(const store::QueryFilter& f) override {
    if (fail_count) return tl::unexpected(store::StoreError{store::StoreError::Kind::Internal, "count failed"});
    return inner.count(f);
  }

  std::mutex put_mutex;
};

// The store and the pool its dispatch runs on.
struct SwitchBackend {
  boost::asio::thread_pool pool{1};
  std::shared_ptr<SwitchStore> store = std::make_shared<SwitchStore>();
  std::shared_ptr<const backend::BraidBackend> backend =
      std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(store, pool.get_executor()));
  ~SwitchBackend() { pool.join(); }
};

}  // namespace corvane::service::http::testing
