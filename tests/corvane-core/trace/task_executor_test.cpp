#include "corvane-core/trace/task_executor.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/capture.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane::core::trace {
namespace {

namespace asio = boost::asio;

// Gives the thread to whatever else is ready.
asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  auto posted = asio::post(executor, asio::use_awaitable);
  co_await std::move(posted);
}

// Enters its span for its whole life and logs between suspensions.
asio::awaitable<void> spanned_task(std::string name, int steps) {
  const auto span = Span::open(Level::info, "test", name, {{"task", name}});
  const Entered entered(span);
  for (int i = 0; i < steps; ++i) {
    spdlog::info("{} step {}", name, i);
    co_await yield();
  }
}

asio::awaitable<void> plain_task(std::string name, int steps) {
  for (int i = 0; i < steps; ++i) {
    spdlog::info("{} step {}", name, i);
    co_await yield();
  }
}

// Every record "<name> step i" must carry exactly the span `name` (or none).
void expect_own_spans(const std::vector<CapturedRecord>& records, const std::vector<std::string>& spanned,
                      const std::vector<std::string>& plain) {
  for (const auto& r : records) {
    const auto name = r.message.substr(0, r.message.find(' '));
    if (std::find(spanned.begin(), spanned.end(), name) != spanned.end()) {
      EXPECT_EQ(r.chain(), name) << r.message;
    } else if (std::find(plain.begin(), plain.end(), name) != plain.end()) {
      EXPECT_EQ(r.chain(), "") << r.message;
    }
  }
}

// The bug this guards against: a span entered in one coroutine stays on the
// thread while it is suspended, so records of the next task to run on that
// thread claim to be part of it.
TEST(TaskExecutor, InterleavedTasksOnOneThreadKeepTheirOwnSpans) {
  const Capture capture;
  asio::io_context io;
  asio::co_spawn(task_executor(io.get_executor()), spanned_task("A", 3), asio::detached);
  asio::co_spawn(task_executor(io.get_executor()), spanned_task("B", 3), asio::detached);
  asio::co_spawn(io, plain_task("C", 3), asio::detached);
  io.run();

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 9u);
  // They did interleave: the first three records come from three tasks.
  EXPECT_EQ(records[0].message, "A step 0");
  EXPECT_EQ(records[1].message, "B step 0");
  EXPECT_EQ(records[2].message, "C step 0");
  expect_own_spans(records, {"A", "B"}, {"C"});
}

TEST(TaskExecutor, ManyTasksOnStrandsOverSeveralThreads) {
  const Capture capture;
  asio::io_context io;
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("T" + std::to_string(i));
    asio::co_spawn(task_executor(asio::make_strand(io)), spanned_task(names.back(), 20), asio::detached);
    asio::co_spawn(asio::make_strand(io), plain_task("P" + std::to_string(i), 20), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();

  const auto records = capture.records();
  EXPECT_EQ(records.size(), 320u);
  std::vector<std::string> plain;
  for (int i = 0; i < 8; ++i) plain.push_back("P" + std::to_string(i));
  expect_own_spans(records, names, plain);
}

asio::awaitable<void> inner_body() {
  spdlog::info("inner before");
  co_await yield();
  spdlog::info("inner after");
}

asio::awaitable<void> outer_body(asio::thread_pool& pool) {
  spdlog::info("outer before");
  co_await yield();
  const auto inner = Span::open(Level::info, "test", "inner");
  co_await in_span(inner, inner_body());
  // Work handed to another executor does not run in the task.
  auto off = asio::co_spawn(
      pool, []() -> asio::awaitable<void> { spdlog::info("on the pool"); co_return; }, asio::use_awaitable);
  co_await std::move(off);
  spdlog::info("outer after");
}

asio::awaitable<int> caller(asio::thread_pool& pool) {
  const auto outer = Span::open(Level::info, "test", "outer");
  co_await in_span(outer, outer_body(pool));
  spdlog::info("caller after");
  co_return 7;
}

// From a coroutine that is not a task, in_span runs the body as a task of
// its own; inside a task it only enters the span.
TEST(InSpan, NestsInsideAndLeavesNothingBehind) {
  const Capture capture;
  asio::io_context io;
  asio::thread_pool pool(1);
  auto result = asio::co_spawn(io, caller(pool), asio::use_future);
  asio::co_spawn(io, plain_task("Q", 6), asio::detached);
  io.run();
  EXPECT_EQ(result.get(), 7);
  pool.join();

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"outer before", "outer"},         {"inner before", "outer:inner"}, {"inner after", "outer:inner"},
      {"on the pool", ""},               {"outer after", "outer"},        {"caller after", ""},
  };
  for (const auto& [message, chain] : expected) {
    const auto found = capture.matching(message);
    ASSERT_EQ(found.size(), 1u) << message;
    EXPECT_EQ(found[0].chain(), chain) << message;
  }
  const auto q = capture.matching("Q step");
  EXPECT_EQ(q.size(), 6u);
  for (const auto& r : q) EXPECT_EQ(r.chain(), "") << r.message;
}

TEST(InSpan, AnEmptySpanRunsTheBodyAsItIs) {
  const Capture capture(Level::warn);
  asio::io_context io;
  auto body = []() -> asio::awaitable<int> {
    spdlog::warn("body");
    co_return 3;
  };
  auto result = asio::co_spawn(io, in_span(Span::open(Level::info, "t", "off"), body()), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 3);
  EXPECT_EQ(capture.records().at(0).chain(), "");
}

}  // namespace
}  // namespace corvane::core::trace
