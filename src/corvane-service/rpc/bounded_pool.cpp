#include "corvane-service/rpc/bounded_pool.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-service/backend/jobs_in_flight.hpp"

namespace corvane::service::rpc {

namespace asio = boost::asio;

namespace {

using Done = std::move_only_function<void(std::vector<double>)>;

// Shared by the computations of one call.
struct Batch : std::enable_shared_from_this<Batch> {
  // Constant after the call starts.
  asio::any_io_executor pool;
  std::size_t count = 0;
  // Called by every computation without mu; let go of under mu by the last
  // one to finish, once no computation calls it any more.
  std::function<double(std::size_t)> compute;

  std::mutex mu;
  // Guarded by mu. What refers to the caller (compute, with the allowance
  // handle it may hold, the handler, the executor and the count of the
  // batch as a job in flight) is moved out by the last computation to
  // finish: the batch itself may be freed later, on any pool thread.
  std::size_t next = 0;
  std::size_t finished = 0;
  std::vector<double> values;
  Done done;
  // The awaiting task's executor, kept running while the work is away.
  std::optional<asio::executor_work_guard<asio::any_io_executor>> home;
  std::optional<backend::JobInFlight> counted;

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
    // The last one hands the values back, in this order: the computation
    // (and what it owns) goes first, so that nothing of it is let go of
    // after the caller resumes; then the handler is posted; then the
    // caller's executor goes, and the count last. Every computation has
    // returned: none calls compute any more.
    const backend::JobInFlight last = std::move(*counted);
    counted.reset();
    std::optional<asio::executor_work_guard<asio::any_io_executor>> guard = std::move(home);
    home.reset();
    Done handler = std::move(done);
    std::vector<double> out = std::move(values);
    std::function<double(std::size_t)> dropped;
    dropped.swap(compute);
    lock.unlock();
    dropped = nullptr;
    asio::post(guard->get_executor(), [h = std::move(handler), out = std::move(out)]() mutable { h(std::move(out)); });
    guard.reset();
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
    batch->home.emplace(asio::get_associated_executor(handler, batch->pool));
    batch->counted.emplace(asio::query(batch->home->get_executor(), asio::execution::context));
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
