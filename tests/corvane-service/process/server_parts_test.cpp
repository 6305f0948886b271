#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "corvane-service/listener/rpc_listener.hpp"
#include "corvane-service/server/accept_backoff.hpp"
#include "corvane-service/server/log_setup.hpp"
#include "corvane-service/server/shutdown_flag.hpp"
#include "log_capture.hpp"

namespace corvane::service::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(LogLevel, NamesNumbersAndEverythingElse) {
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"DEBUG", spdlog::level::debug}, {"+3", spdlog::level::info},  {"5", spdlog::level::trace},
      {"1", spdlog::level::err},       {"Warn", spdlog::level::warn}, {"0", spdlog::level::info},
      {"off", spdlog::level::info},    {"verbose", spdlog::level::info}, {"corvane=debug", spdlog::level::info},
      {"6", spdlog::level::info},      {"", spdlog::level::info},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parse_log_level(text), level) << text;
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
  auto flag = std::make_unique<ShutdownFlag>(ioc.get_executor());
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

// The listener with a handler that answers every connection with one byte.
TEST(RpcListener, ServesUntilShutdownAndRefusesWhatItMayNotBind) {
  testing::LogCapture logs;
  asio::io_context ioc;
  auto flag = std::make_unique<ShutdownFlag>(ioc.get_executor());
  auto serve = [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    char byte = 'k';
    co_await asio::async_write(s, asio::buffer(&byte, 1), asio::use_awaitable);
  };
  bool ended = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    // Arguments as named values: GCC 12 may destroy temporaries of a
    // co_await expression twice.
    cli::SocketAddr address{"127.0.0.1", false, 0};
    listener::RpcConnectionHandler handler = serve;
    auto task = listener::rpc_listener_task(address, handler, flag->reader(), listener::RpcListenerOptions{true});
    co_await std::move(task);
    ended = true;
  }, asio::detached);
  ioc.poll();
  std::uint16_t port = 0;
  for (const auto& line : logs.lines()) {
    const auto at = line.find("Corvane rpc server listening on 127.0.0.1:");
    if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  ASSERT_NE(port, 0);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket client(ioc);
    co_await client.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    char byte = 0;
    co_await asio::async_read(client, asio::buffer(&byte, 1), asio::use_awaitable);
    EXPECT_EQ(byte, 'k');
    flag->write(true);
  }, asio::detached);
  ioc.run();
  EXPECT_TRUE(ended);

  // Not loopback while loopback is required; then an address in use.
  auto shutdown2 = std::make_unique<ShutdownFlag>(ioc.get_executor());
  asio::co_spawn(ioc, listener::rpc_listener_task(cli::SocketAddr{"0.0.0.0", false, 0}, serve, shutdown2->reader(), {true}),
                 asio::detached);
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(ioc,
                 listener::rpc_listener_task(cli::SocketAddr{"127.0.0.1", false, taken.local_endpoint().port()}, serve,
                                             shutdown2->reader(), {false}),
                 asio::detached);
  ioc.restart();
  ioc.run();
  std::vector<std::string> errors;
  for (const auto& line : logs.lines()) {
    if (line.find("rpc server error: ") != std::string::npos) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "error corvane_service::rpc: rpc server error: internal error: rpc bind refused: 0.0.0.0:0 is not a "
            "loopback address and the method gate is enforced");
  EXPECT_EQ(errors[1],
            "error corvane_service::rpc: rpc server error: internal error: rpc bind failed: Address already in use");
}

}  // namespace
}  // namespace corvane::service::server
