// Work handed to the blocking pool, against the memory a connection counts.
#include "corvane-service/backend/run_on_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>

#include "braid_fixture.hpp"
#include "corvane-service/backend/braid_backend.hpp"
#include "corvane-service/backend/engine_work.hpp"
#include "corvane-service/backend/jobs_in_flight.hpp"
#include "corvane-service/net/answer_memory.hpp"
#include "corvane-service/net/connection_memory.hpp"
#include "corvane-service/rpc/bounded_pool.hpp"
#include "forwarding_store.hpp"
#include "held_store.hpp"

namespace corvane::service::backend {
namespace {

namespace asio = boost::asio;
using store::testing::make_braid;

// Holds the first thread that hands a task's result back, once armed,
// right after the result is posted: the task may then resume while that
// thread is stopped where it is.
struct HandBack {
  std::mutex mu;
  std::condition_variable changed;
  bool armed = false;    // guarded by mu
  bool held = false;     // guarded by mu
  bool let_go = false;   // guarded by mu

  void arm() {
    const std::lock_guard lock(mu);
    armed = true;
  }
  void hold_if_armed() {
    std::unique_lock lock(mu);
    if (!armed) return;
    armed = false;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return let_go; });
  }
  void wait_until_held() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return held; });
  }
  void release() {
    const std::lock_guard lock(mu);
    let_go = true;
    changed.notify_all();
  }
};

// The executor of a task running on `io`: what is posted to it from
// another thread is queued on `io`, and that thread is then held by `hold`.
struct HoldingExecutor {
  asio::io_context::executor_type inner;
  HandBack* hold;

  [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  [[nodiscard]] HoldingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    asio::require(inner, asio::execution::blocking.never).execute(std::forward<F>(f));
    if (!inner.running_in_this_thread()) hold->hold_if_armed();
  }
  friend bool operator==(const HoldingExecutor& a, const HoldingExecutor& b) noexcept {
    return a.inner == b.inner && a.hold == b.hold;
  }
  friend bool operator!=(const HoldingExecutor& a, const HoldingExecutor& b) noexcept { return !(a == b); }
};

// A request's read on the pool, drawing on the answer's allowance: how many
// braids it read.
using Read = std::function<asio::awaitable<std::size_t>(const BraidBackend&, core::memory::Allowance&)>;

// A pool job let go of its arguments on the pool thread after its caller
// had resumed. A read's job holds the answer's allowance (a handle keeping
// it alive); the caller drops the answer and settles its connection
// (everything of the request given back), then starts its next request;
// when the job let go of the handle after that, the answer gave back again
// what it had taken, out of what the next request holds. Here the thread
// handing the result back is held until the caller has done all that, and
// the connection must then hold what the next request holds. Held there,
// the job still counts as in flight (it holds the caller's executor), and
// once it has ended it no longer does.
TEST(RunOnPool, AJobLetsGoOfTheAnswersAllowanceBeforeItsCallerResumes) {
  struct Case {
    const char* name;
    Read read;
  };
  const Case cases[] = {
      {"a store read",
       [](const BraidBackend& b, core::memory::Allowance& a) -> asio::awaitable<std::size_t> {
         const store::QueryFilter every;
         auto read = b.query(every, store::QueryOrder::NewestFirst, a);
         auto page = co_await std::move(read);
         co_return page ? page->braids.size() : 0;
       }},
      {"the engines' work",
       [](const BraidBackend& b, core::memory::Allowance& a) -> asio::awaitable<std::size_t> {
         auto walk = over_store(b, [store = b.store(), memory = core::memory::AllowanceHandle(a)] {
           auto page = store->query({}, store::QueryOrder::NewestFirst, *memory);
           return page ? page->braids.size() : 0;
         });
         co_return co_await std::move(walk);
       }},
      {"computations on the pool",
       [](const BraidBackend& b, core::memory::Allowance& a) -> asio::awaitable<std::size_t> {
         auto shares = rpc::run_bounded_on_pool(
             *b.blocking_pool(), 1, 1, [store = b.store(), memory = core::memory::AllowanceHandle(a)](std::size_t) {
               auto page = store->query({}, store::QueryOrder::NewestFirst, *memory);
               return page ? static_cast<double>(page->braids.size()) : 0.0;
             });
         const auto values = co_await std::move(shares);
         co_return values.empty() ? 0 : static_cast<std::size_t>(values.front());
       }},
  };
  constexpr std::size_t kBraids = 20;
  constexpr std::size_t kNextRequest = 4096;  // the next request's body
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::thread_pool pool(1);
    auto stored = std::make_shared<store::testing::ForwardingStore>();
    for (std::size_t i = 0; i < kBraids; ++i) {
      auto b = make_braid("b" + std::to_string(i));
      b.id = core::types::BraidId("urn:braid:b" + std::to_string(i));
      ASSERT_TRUE(stored->inner.put(b, core::memory::unlimited()).has_value());
    }
    const BraidBackend backend = BraidBackend::persistent(stored, pool.get_executor());
    auto connection = std::make_shared<net::ConnectionMemory>(net::MemoryBudget::create(net::kMinimumMemoryBudget));

    asio::io_context io;
    auto keep_running = asio::make_work_guard(io);
    HandBack hand_back;
    std::size_t read = 0;
    std::size_t answer_held = 0;
    bool next_request_held = false;
    bool done = false;
    auto request = [&]() -> asio::awaitable<void> {
      {
        auto answer = std::make_shared<net::AnswerMemory>(connection);
        hand_back.arm();
        auto reading = c.read(backend, *answer);
        read = co_await std::move(reading);
        answer_held = answer->taken();
      }  // the answer goes (with the page it paid for)
      connection->shrink_to(0);  // the request is settled
      next_request_held = connection->hold_now(kNextRequest);
      done = true;
    };
    asio::co_spawn(asio::any_io_executor(HoldingExecutor{io.get_executor(), &hand_back}), request(), asio::detached);
    io.poll();  // the request runs until it awaits its job
    hand_back.wait_until_held();
    io.poll();  // the request resumes and ends while the pool thread is held
    const bool ended_while_held = done;
    // Still in flight: it holds the request's executor, so io must stay.
    const bool in_flight_while_held = !wait_until_no_job_in_flight(std::chrono::milliseconds(0));
    hand_back.release();
    pool.join();  // whatever the job still held is gone

    EXPECT_TRUE(ended_while_held);
    EXPECT_TRUE(in_flight_while_held);
    EXPECT_TRUE(wait_until_no_job_in_flight(std::chrono::milliseconds(0)));
    EXPECT_EQ(read, kBraids);
    EXPECT_GT(answer_held, 0u);
    EXPECT_TRUE(next_request_held);
    EXPECT_EQ(connection->holds(), kNextRequest);
  }
}

}  // namespace
}  // namespace corvane::service::backend

namespace corvane::service::backend {
namespace {

// Whoever freed a context waited until no job was in flight anywhere in
// the process, for as long as it took: a job answering to another context,
// or a store that stopped answering, held it for ever. A job now counts
// against the context it answers to, and each wait has a deadline.
TEST(RunOnPool, AJobCountsAgainstTheContextItAnswersTo) {
  service::testing::HeldStore held;
  asio::io_context home;
  asio::io_context other;
  int answered = 0;
  asio::co_spawn(
      home,
      [&]() -> asio::awaitable<void> { answered = co_await run_on_pool(held.executor(), [] { return 7; }); },
      asio::detached);
  home.poll();  // the task hands its job over and waits for it
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_TRUE(wait_until_no_job_answers_to(other, std::chrono::steady_clock::now()));
  EXPECT_FALSE(wait_until_no_job_answers_to(home, soon));
  EXPECT_FALSE(wait_until_no_job_in_flight(soon));
  EXPECT_EQ(jobs_in_flight(), 1u);
  held.release();
  EXPECT_TRUE(wait_until_no_job_answers_to(home, std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  EXPECT_EQ(jobs_in_flight(), 0u);
  home.restart();
  home.run();
  EXPECT_EQ(answered, 7);
}

}  // namespace
}  // namespace corvane::service::backend
