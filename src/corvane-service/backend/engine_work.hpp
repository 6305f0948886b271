#pragma once

// How every front end runs the engines' synchronous work over the store
// (provenance walks, attribution chains): on the store's read pool when it
// has one (BraidBackend::read_pool), the calling task suspended until the
// work is done; inline otherwise.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane-service/backend/braid_backend.hpp"
#include "corvane-service/backend/run_on_pool.hpp"

namespace corvane::service::backend {

// The job on the pool owns `work`, and `work` must own what it uses
// (shared handles to the engines and the store, copies of its arguments,
// an allowance's handle), never refer to the caller's locals: a server shut
// down with the job in flight destroys the suspended caller, while the job
// runs on. The job drops `work` before the caller resumes (run_on_pool).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> over_store(const BraidBackend& store, F work) {
  const auto pool = store.read_pool();
  if (!pool) co_return work();
  // Named before the await: g++ 12 destroys a temporary made inside a
  // co_await expression twice.
  auto pooled = run_on_pool(*pool, std::move(work));
  co_return co_await std::move(pooled);
}

}  // namespace corvane::service::backend
