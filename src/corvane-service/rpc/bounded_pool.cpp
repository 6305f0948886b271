#include "corvane-service/rpc/bounded_pool.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::service::rpc {

namespace asio = boost::asio;

namespace {

using Done = std::move_only_function<void(std::vector<double>)>;

// Shared by the computations of one call.
struct Batch : std::enable_shared_from_this<Batch> {
  asio::any_io_executor pool;
  std::size_t count = 0;
  std::function<double(std::size_t)> compute;

  std::mutex mu;
  // Guarded by mu.
  std::size_t next = 0;
  std::size_t finished = 0;
  std::vector<double> values;
  Done done;
  // The awaiting task's executor, kept running while the work is away.
  asio::any_io_executor home;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;

  // REQUIRES: mu is held, next < count.
  void start_next() {
    const std::size_t i = next++;
    asio::post(pool, [self = shared_from_this(), i] { self->run(i); });
  }

  void run(std::size_t i) {
    double v = 0;
    try {
      v = compute(i);
    } catch (...) {
      v = 0;
    }
    std::unique_lock lock(mu);
    values.push_back(v);
    ++finished;
    if (next < count) start_next();
    if (finished < count) return;
    Done handler = std::move(done);
    std::vector<double> out = std::move(values);
    auto guard = std::move(work);
    work.reset();
    lock.unlock();
    asio::dispatch(home, [h = std::move(handler), out = std::move(out)]() mutable { h(std::move(out)); });
  }
};

}  // namespace

asio::awaitable<std::vector<double>> run_bounded_on_pool(asio::any_io_executor pool, std::size_t count,
                                                          std::size_t limit,
                                                          std::function<double(std::size_t)> compute) {
  if (count == 0) co_return std::vector<double>{};
  auto batch = std::make_shared<Batch>();
  batch->pool = std::move(pool);
  batch->count = count;
  batch->compute = std::move(compute);
  batch->values.reserve(count);
  const std::size_t first = std::min(std::max<std::size_t>(limit, 1), count);
  // g++ 12 destroys temporaries made inside a co_await expression twice, so
  // the initiation and the awaitable are named before the await.
  auto initiation = [batch, first](auto handler) {
    std::lock_guard lock(batch->mu);
    batch->home = asio::get_associated_executor(handler, batch->pool);
    batch->work.emplace(batch->home);
    batch->done = Done(std::move(handler));
    for (std::size_t i = 0; i < first; ++i) batch->start_next();
  };
  auto finished = asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<double>)>(
      std::move(initiation), asio::use_awaitable);
  std::vector<double> values = co_await std::move(finished);
  co_return values;
}

asio::any_io_executor default_blocking_pool() {
  static asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool.get_executor();
}

}  // namespace corvane::service::rpc
