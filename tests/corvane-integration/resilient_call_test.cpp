/*
 * Drives with_resilience and try_once with a peer call that answers from a script, and checks what
 * comes back, how many calls were made and what the circuit breaker recorded. Each operation runs
 * to its end on an io_context of its own, so a test reads plain values. Copies of a scripted call
 * share their script and count, which lets a test inspect the call after handing it over.
 */
#include <deque>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "corvane-integration/resilience/resilient_call.hpp"

namespace corvane::integration::resilience {
namespace {

using namespace std::chrono_literals;
using errors::IntegrationError;
using Result = tl::expected<int, IntegrationError>;

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, std::move(op), [&](std::exception_ptr e, T value) {
    if (!e) out.emplace(std::move(value));
  });
  ioc.run();
  return std::move(*out);
}

// A peer call that answers from a script: a number is a success, a text an
// RPC error. Counts its calls.
struct ScriptedCall {
  std::shared_ptr<std::deque<Result>> script;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  boost::asio::awaitable<Result> operator()() const {
    ++*calls;
    // front() needs an answer left, so a script must hold one for each call a test can cause.
    Result next = script->front();
    script->pop_front();
    co_return next;
  }
};

ScriptedCall scripted(std::initializer_list<Result> answers) {
  return ScriptedCall{std::make_shared<std::deque<Result>>(answers)};
}

Result failure(std::string text) { return tl::unexpected(IntegrationError::text(IntegrationError::Kind::Rpc, std::move(text))); }

class DebugLines {
 public:
  DebugLines() {
    // The sink keeps a reference to out_, so the logger must stop being the default before out_ is
    // destroyed; the destructor sees to that.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Level and message only: a timestamp would rule out comparing the text exactly.
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("resilience", sink);
    logger->set_level(spdlog::level::trace);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  ~DebugLines() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

const RetryPolicy kQuick{3, 0ms, 0ms};

TEST(WithResilience, RetriesUntilASuccessAndClosesTheBreaker) {
  DebugLines logs;
  // A threshold of 10 keeps the breaker closed through both failures; the success then sets the
  // count from 2 back to 0.
  CircuitBreaker breaker(10, 30s);
  auto call = scripted({failure("a"), failure("b"), Result(42)});
  auto out = run(with_resilience(kQuick, breaker, "signer", call));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 42);
  EXPECT_EQ(*call.calls, 3);
  EXPECT_EQ(breaker.failure_count(), 0u);
  EXPECT_EQ(breaker.state(), BreakerState::Closed);
  EXPECT_EQ(logs.text(),
            "debug corvane_integration::resilience: call to signer failed, retrying attempt=0 error=RPC error: a\n"
            "debug corvane_integration::resilience: call to signer failed, retrying attempt=1 error=RPC error: b\n");
}

TEST(WithResilience, GivesUpAfterMaxRetriesWithTheLastError) {
  DebugLines logs;
  CircuitBreaker breaker(10, 30s);
  // The success in fifth place is there to be missed: one retry too many would return 1 instead of
  // the error.
  auto call = scripted({failure("1"), failure("2"), failure("3"), failure("4"), Result(1)});
  auto out = run(with_resilience(kQuick, breaker, "anchor", call));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "RPC error: 4");
  EXPECT_EQ(*call.calls, 4);  // the first attempt and three retries
  EXPECT_EQ(breaker.failure_count(), 4u);
  EXPECT_NE(logs.text().find("call to anchor failed attempt=3 error=RPC error: 4"), std::string::npos) << logs.text();
}

TEST(WithResilience, StopsWhenTheBreakerOpensOnTheWay) {
  // The second failure reaches the threshold, so the third attempt is refused before it reads the
  // success, and the caller gets the breaker's error instead of failure 2.
  CircuitBreaker breaker(2, 30s);
  auto call = scripted({failure("1"), failure("2"), Result(1)});
  auto out = run(with_resilience(kQuick, breaker, "events", call));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "events connection error: circuit breaker open");
  EXPECT_EQ(*call.calls, 2);
  EXPECT_TRUE(breaker.is_open());
}

TEST(TryOnce, OneAttemptRecordedAndNoneWhileOpen) {
  CircuitBreaker breaker(1, 30s);
  auto call = scripted({failure("down"), Result(7)});
  auto first = run(try_once(breaker, "signer", call));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "RPC error: down");
  EXPECT_TRUE(breaker.is_open());
  auto second = run(try_once(breaker, "signer", call));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "signer connection error: circuit breaker open");
  EXPECT_EQ(*call.calls, 1);

  // The refused attempt left 7 in the script; reset() closes the breaker without waiting out the
  // 30 seconds, and the third attempt takes it.
  breaker.reset();
  auto third = run(try_once(breaker, "signer", call));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 7);
  EXPECT_EQ(breaker.failure_count(), 0u);
}

}  // namespace
}  // namespace corvane::integration::resilience
