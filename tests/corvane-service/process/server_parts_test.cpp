#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "corvane-service/net/accept_backoff.hpp"
#include "corvane-service/server/log_setup.hpp"
#include "corvane-service/server/shutdown_flag.hpp"
#include "log_capture.hpp"

namespace corvane::service::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using net::AcceptBackoff;

TEST(LogLevel, NamesNumbersAndEverythingElse) {
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"DEBUG", spdlog::level::debug}, {"+3", spdlog::level::info},  {"5", spdlog::level::trace},
      {"1", spdlog::level::err},       {"Warn", spdlog::level::warn}, {"0", spdlog::level::info},
      {"off", spdlog::level::info},    {"verbose", spdlog::level::info}, {"corvane=debug", spdlog::level::info},
      {"6", spdlog::level::info},      {"", spdlog::level::info},
      // Leading zeros do not make a number unreadable.
      {"05", spdlog::level::trace},    {"+004", spdlog::level::debug}, {"00", spdlog::level::info},
      {"0x5", spdlog::level::info},    {"5 ", spdlog::level::info},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parse_log_level(text), level) << text;
}

// Caller text in a log message could start a line of its own or put raw
// control bytes into the log, and the line and paragraph separators reached
// it raw; the console formatter spells them out and leaves every other byte
// as it was.
TEST(LogLines, ControlCharactersAreEscapedAndOtherTextIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, UTF-8 \xc3\xa9 and \\ stay", "plain text, UTF-8 \xc3\xa9 and \\ stay"},
      {"a\nforged line", "a\\nforged line"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\u0000bell\\u0007del\\u007f"},
      {"c1 \xc2\x85 \xc2\x9b kept \xc2\xa0", "c1 \\u0085 \\u009b kept \xc2\xa0"},
      {"invalid \xff\xc2", "invalid \xff\xc2"},
      // The line and paragraph separators break lines in many log viewers;
      // their neighbours and cut sequences of them stay as they were.
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"\xe2\x80\xa7 \xe2\x80\xaa \xe2\x80\xaf", "\xe2\x80\xa7 \xe2\x80\xaa \xe2\x80\xaf"},
      {"cut \xe2\x80", "cut \xe2\x80"},
  };
  for (const auto& [message, expected] : cases) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    spdlog::logger logger("escape", sink);
    logger.set_formatter(escaping_formatter(std::make_unique<spdlog::pattern_formatter>("%v")));
    logger.info(message);
    EXPECT_EQ(out.str(), expected + "\n") << message;
  }
}

TEST(AcceptBackoff, DoublesToOneSecondAndResets) {
  AcceptBackoff b;
  const std::chrono::milliseconds expected[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  for (auto e : expected) EXPECT_EQ(b.failed(), e);
  b.succeeded();
  EXPECT_EQ(b.failed(), 50ms);
}

TEST(ShutdownFlag, ReadersWakeForAWriteMadeBeforeTheyWaitAndForTheClose) {
  asio::io_context ioc;
  auto flag = std::make_unique<ShutdownFlag>();
  flag->write(true);  // no reader: nothing stored
  EXPECT_FALSE(flag->value());
  auto early = flag->reader();
  auto late = flag->reader();
  flag->write(true);
  EXPECT_TRUE(flag->value());
  int woken = 0;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await early.changed(); ++woken; }, asio::detached);
  ioc.run();
  EXPECT_EQ(woken, 1);

  auto on_close = flag->reader();
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { co_await on_close.changed(); ++woken; }, asio::detached);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(woken, 1);  // still waiting
  flag.reset();         // the writer is gone
  ioc.restart();
  ioc.run();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace corvane::service::server
