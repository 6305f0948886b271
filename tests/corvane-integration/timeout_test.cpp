// An operation raced against a time limit or a stop signal: which one wins,
// that the loser is cancelled, and that the race holds up when both finish
// at the same moment on a context run by several threads.
#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "corvane-integration/net/timeout.hpp"

namespace corvane::integration::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An operation that takes `takes`, then answers `value`; what its wait
// ended with goes to `ended`.
asio::awaitable<int> slow_value(Clock::duration takes, int value, std::shared_ptr<boost::system::error_code> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, takes);
  auto [ec] = co_await timer.async_wait(kTuple);
  *ended = ec;
  co_return value;
}

// What a race of slow_value(…, 7, ended) came to: its value when the
// operation answered, and otherwise none, its wait cancelled.
void expect_decided(const std::optional<std::optional<int>>& outcome, const boost::system::error_code& ended,
                    bool answered) {
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->has_value(), answered);
  if (answered) {
    EXPECT_EQ(**outcome, 7);
    EXPECT_FALSE(ended);
  } else {
    EXPECT_EQ(ended, asio::error::operation_aborted);
  }
}

// Races of an operation taking `takes` against `limit`: whether the
// operation answered.
struct Race {
  const char* what;
  Clock::duration takes;
  Clock::duration limit;
  bool answered;
};
const Race kRaces[] = {
    {"the operation first", 0ms, 10s, true},
    {"the limit first", 10s, 0ms, false},
    {"the limit first, not at once", 10s, 20ms, false},
};

// The winner decides the outcome, and an operation that loses is cancelled
// rather than left running: both with the caller on a strand of its own and
// with the race given a strand by the helper.
TEST(Within, TheWinnerDecidesAndTheLoserIsCancelled) {
  for (const bool caller_on_strand : {true, false}) {
    for (const auto& c : kRaces) {
      SCOPED_TRACE(::testing::Message() << c.what << (caller_on_strand ? ", caller on a strand" : ""));
      asio::io_context io;
      auto ended = std::make_shared<boost::system::error_code>(asio::error::would_block);
      std::optional<std::optional<int>> outcome;
      auto race = [&]() -> asio::awaitable<std::optional<int>> {
        if (caller_on_strand) co_return co_await within(on_strand, c.limit, slow_value(c.takes, 7, ended));
        co_return co_await within(c.limit, slow_value(c.takes, 7, ended));
      };
      asio::co_spawn(io, race(), [&](std::exception_ptr e, std::optional<int> got) {
        EXPECT_FALSE(e);
        outcome = got;
      });
      // Returns once nothing is left: a loser still running would hold it
      // for ten seconds and end with success.
      io.run();
      expect_decided(outcome, *ended, c.answered);
    }
  }
}

// The same for an operation given deferred, raced in place: its own
// completion values when it wins, and a loser cancelled rather than left
// running.
TEST(Within, ADeferredOperationRacesInPlace) {
  for (const auto& c : kRaces) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    asio::steady_timer operation(io, c.takes);
    std::optional<std::optional<std::tuple<boost::system::error_code>>> outcome;
    asio::co_spawn(io, within(on_strand, c.limit, operation.async_wait(asio::deferred)),
                   [&](std::exception_ptr e, std::optional<std::tuple<boost::system::error_code>> got) {
                     EXPECT_FALSE(e);
                     outcome = got;
                   });
    // Returns once nothing is left: a loser still running would hold it for
    // ten seconds.
    const auto start = Clock::now();
    io.run();
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->has_value(), c.answered);
    if (c.answered) {
      EXPECT_FALSE(std::get<0>(**outcome));
    }
  }
}

// The race used to run on whatever executor its caller had: on a context run
// by several threads the operation and the timer completed on different
// threads, each cancelling the other at once, which Asio does not allow. Many
// races whose two sides finish at the same moment must each end once, with a
// consistent outcome (and under ThreadSanitizer, without a report).
TEST(Within, OperationAndLimitFinishingTogetherOnManyThreads) {
  constexpr int kRounds = 400;
  constexpr int kThreads = 4;
  asio::io_context io(kThreads);
  std::atomic<int> finished{0};
  std::atomic<int> inconsistent{0};
  for (int round = 0; round < kRounds; ++round) {
    // Half the operations end with a timer due when the limit is, half post
    // their answer straight away; both against a limit of zero.
    auto ended = std::make_shared<boost::system::error_code>(asio::error::would_block);
    auto op = [](int round, std::shared_ptr<boost::system::error_code> ended) -> asio::awaitable<int> {
      if (round % 2 == 0) co_return co_await slow_value(0ms, round, ended);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      *ended = {};
      co_return round;
    };
    auto race = [](int round, asio::awaitable<int> op) -> asio::awaitable<std::pair<int, std::optional<int>>> {
      co_return std::pair{round, co_await within(0ms, std::move(op))};
    };
    asio::co_spawn(io, race(round, op(round, ended)),
                   [&, ended](std::exception_ptr e, std::pair<int, std::optional<int>> got) {
                     // An answer is the operation's own, from an operation
                     // that completed.
                     const auto& [round, value] = got;
                     if (e || (value && (*value != round || *ended))) ++inconsistent;
                     ++finished;
                   });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), kRounds);
  EXPECT_EQ(inconsistent.load(), 0);
}

// Races of an operation taking `takes` against a stop that comes before the
// race, while the operation runs (from another thread), or never.
enum class StopComes { Before, During, Never };
struct StopRace {
  const char* what;
  Clock::duration takes;
  StopComes stop;
  bool answered;
};
const StopRace kStopRaces[] = {
    {"a stop while the operation runs", 10s, StopComes::During, false},
    {"a stop before the race", 10s, StopComes::Before, false},
    {"the operation first", 0ms, StopComes::Never, true},
};

// The winner decides the outcome, and the loser is cancelled rather than
// left running: an operation the stop ends, or the wait for a stop that
// never comes.
TEST(UntilStopped, TheWinnerDecidesAndTheLoserIsCancelled) {
  for (const bool caller_on_strand : {true, false}) {
    for (const auto& c : kStopRaces) {
      SCOPED_TRACE(::testing::Message() << c.what << (caller_on_strand ? ", caller on a strand" : ""));
      asio::io_context io;
      StopSignal stop;
      if (c.stop == StopComes::Before) stop.stop();
      auto ended = std::make_shared<boost::system::error_code>(asio::error::would_block);
      std::atomic<bool> running{false};
      auto op = [&]() -> asio::awaitable<int> {
        running = true;
        co_return co_await slow_value(c.takes, 7, ended);
      };
      std::optional<std::optional<int>> outcome;
      auto race = [&]() -> asio::awaitable<std::optional<int>> {
        if (caller_on_strand) co_return co_await until_stopped(on_strand, stop, op());
        co_return co_await until_stopped(stop, op());
      };
      asio::co_spawn(io, race(), [&](std::exception_ptr e, std::optional<int> got) {
        EXPECT_FALSE(e);
        outcome = got;
      });
      const auto start = Clock::now();
      std::thread runner([&io] { io.run(); });
      if (c.stop == StopComes::During) {
        while (!running) std::this_thread::yield();
        stop.stop();
      }
      // Returns once nothing is left: a loser still running would hold it
      // for ten seconds (or for ever: a stop that never comes).
      runner.join();
      EXPECT_LT(Clock::now() - start, 5s);
      expect_decided(outcome, *ended, c.answered);
    }
  }
}

// The same race from a caller on a context run by several threads, many
// times over one signal: operations that answer at once, whose answers
// coincide with the stop, and operations only the stop ends. Each race must
// end once, with a consistent outcome (and under ThreadSanitizer, without a
// report), and nothing may be left waiting on the signal.
TEST(UntilStopped, ManyRacesOnManyThreadsEndOnceEach) {
  constexpr int kRounds = 400;
  constexpr int kThreads = 4;
  asio::io_context io(kThreads);
  StopSignal stop;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> inconsistent{0};
  for (int round = 0; round < kRounds; ++round) {
    auto ended = std::make_shared<boost::system::error_code>(asio::error::would_block);
    auto op = [](int round, std::shared_ptr<boost::system::error_code> ended,
                 std::atomic<int>& started) -> asio::awaitable<int> {
      ++started;
      if (round % 2 == 0) co_return co_await slow_value(10s, round, ended);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      *ended = {};
      co_return round;
    };
    auto race = [](int round, StopSignal& stop,
                   asio::awaitable<int> op) -> asio::awaitable<std::pair<int, std::optional<int>>> {
      co_return std::pair{round, co_await until_stopped(stop, std::move(op))};
    };
    asio::co_spawn(io, race(round, stop, op(round, ended, started)),
                   [&, ended](std::exception_ptr e, std::pair<int, std::optional<int>> got) {
                     // An answer is the operation's own, from an operation
                     // that completed; only the stop ends the slow ones.
                     const auto& [round, value] = got;
                     if (e || (value && (*value != round || *ended || round % 2 == 0))) ++inconsistent;
                     ++finished;
                   });
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&io] { io.run(); });
  // The stop comes while races are starting, running and ending.
  while (started < kRounds / 2) std::this_thread::yield();
  stop.stop();
  for (auto& t : threads) t.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(finished.load(), kRounds);
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
}  // namespace corvane::integration::net
