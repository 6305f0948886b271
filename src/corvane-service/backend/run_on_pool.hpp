#pragma once

// How a task hands synchronous work to a blocking pool and awaits its
// result: the store's operations when the store blocks, the engines' walks
// over such a store.
//
// The job runs the work on a pool thread, then drops the work and all it
// owns (copies of the caller's arguments, a share of the store, an
// allowance's handle), and only then hands the result back, on the
// caller's executor. So when the caller resumes, nothing of the job is left
// to be dropped on another thread: an allowance's handle let go after its
// caller had settled what it holds would give back what is no longer taken
// (and uncount the next request's memory).
//
// The job counts as in flight (JobInFlight), answering to the caller's
// context, from the hand-off until it has let go of the caller's executor;
// its work must own what it uses, since a server shut down with the job in
// flight destroys the suspended caller while the job runs on. An exception
// escaping the work is rethrown in the awaiting task.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-service/backend/jobs_in_flight.hpp"

namespace corvane::service::backend {

namespace pool_detail {

// The job posted to the pool: the work, the awaiting task's handler, and
// the task's executor with its work kept outstanding until the result is
// handed back. Dropped unrun (a pool destroyed with it queued), its members
// go in reverse order, the count last.
template <class Work, class Handler>
class Job {
 public:
  using Result = std::invoke_result_t<Work&>;

  Job(Work work, Handler handler)
      : counted_(boost::asio::query(boost::asio::get_associated_executor(handler), boost::asio::execution::context)),
        home_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)),
        work_(std::in_place, std::move(work)) {}

  void operator()() {
    // Let go of last, once this job holds nothing of the caller's context.
    const JobInFlight counted = std::move(counted_);
    std::exception_ptr failure;
    std::optional<Result> result;
    try {
      result.emplace(std::invoke(*work_));
    } catch (...) {
      failure = std::current_exception();
    }
    // What the work owned goes before the caller can resume.
    work_.reset();
    boost::asio::post(home_, [handler = std::move(handler_), failure, result = std::move(result)]() mutable {
      std::move(handler)(failure, std::move(result));
    });
    // The executor (and the work it kept outstanding) goes before the count.
    home_ = boost::asio::any_io_executor();
  }

 private:
  JobInFlight counted_;
  boost::asio::any_io_executor home_;
  Handler handler_;
  std::optional<Work> work_;
};

}  // namespace pool_detail

// Runs `work()` on `pool` and answers what it returns; see above.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on_pool(boost::asio::any_io_executor pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  static_assert(!std::is_void_v<Result>, "pool work answers a value");
  auto initiation = [pool = std::move(pool)](auto handler, Work w) {
    boost::asio::post(pool, pool_detail::Job<Work, decltype(handler)>(std::move(w), std::move(handler)));
  };
  // Named before the await: g++ 12 destroys a temporary made inside a
  // co_await expression twice.
  auto done = boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                          void(std::exception_ptr, std::optional<Result>)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(work));
  std::optional<Result> result = co_await std::move(done);
  co_return std::move(*result);
}

}  // namespace corvane::service::backend
