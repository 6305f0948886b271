#pragma once

// How every front end runs the engines' synchronous work over the store
// (provenance walks, attribution chains): inline for a store that never
// waits, on the run time's blocking pool for one that blocks, the calling
// task suspended until the work is done.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-service/backend/braid_backend.hpp"

namespace corvane::service::backend {

// The job on the pool owns `work`, and `work` must own what it uses
// (shared handles to the engines and the store, copies of its arguments),
// never refer to the caller's locals: a server shut down with the job in
// flight destroys the suspended caller, while the job runs on.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> over_store(const BraidBackend& store, F work) {
  using R = std::invoke_result_t<F&>;
  if (!store.blocking_pool()) co_return work();
  // The awaitable is named before the await (g++ 12 destroys a temporary
  // inside a co_await expression twice).
  auto pooled = boost::asio::co_spawn(
      *store.blocking_pool(), [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
  co_return co_await std::move(pooled);
}

}  // namespace corvane::service::backend
