// The corvane executable under hostile clients, as a user would run it: idle
// connections under a low descriptor limit, and caller text that tries to
// forge log lines.
#include <algorithm>
#include <list>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "child_process.hpp"
#include "loopback_http.hpp"

namespace corvane::service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ChildProcess;
using testing::clean_env;
using testing::port_after;
using testing::http;

const std::string kLive = "GET /live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Sets the soft limit on open descriptors of this process (and of children
// started meanwhile); restores the limit it found on destruction.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    set(soft);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool set(rlim_t soft) {
    rlimit l = original_;
    l.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  [[nodiscard]] rlim_t hard() const { return original_.rlim_max; }

 private:
  rlimit original_{};
};

// Idle connections to the typed RPC or newline TCP port used to end a fresh
// server once they took its last descriptors (an exception out of an accept
// loop), and to keep HTTP from accepting while they were held; a shutdown
// right after such a flood could hang when the accept won the race against
// the shutdown wake-up.
TEST(HostileLoad, IdleConnectionsUnderALowDescriptorLimitLeaveHttpServing) {
  constexpr rlim_t kServerLimit = 512;
  constexpr int kPerPort = 600;
  DescriptorLimit limit(kServerLimit);
  if (limit.hard() != RLIM_INFINITY && limit.hard() < 2 * kPerPort + 200) {
    GTEST_SKIP() << "the test needs " << 2 * kPerPort + 200 << " descriptors";
  }
  ChildProcess server({"server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0", "--port", "0"},
                      clean_env());
  ASSERT_TRUE(limit.set(2 * kPerPort + 200));  // this process holds the client ends
  const auto http_port = port_after(server, "REST + JSON-RPC 2.0 listening on http://");
  const auto tcp_port = port_after(server, "JSON-RPC 2.0 TCP (newline-delimited) listening on 127.0.0.1:");
  const auto rpc_port = port_after(server, "Corvane rpc server listening on 127.0.0.1:");
  ASSERT_TRUE(http_port != 0 && tcp_port != 0 && rpc_port != 0) << server.out() << server.err();

  asio::io_context ioc;
  std::list<tcp::socket> idle;
  for (const auto port : {rpc_port, tcp_port}) {
    for (int i = 0; i < kPerPort; ++i) {
      auto& s = idle.emplace_back(ioc);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      ASSERT_FALSE(ec) << i << ": " << ec.message();
    }
  }
  // Both listeners have reached their caps (each says so once), and HTTP
  // still answers.
  EXPECT_TRUE(server.wait_for_line("rpc refusing connections:", std::chrono::seconds(120)));
  server.rewind();
  EXPECT_TRUE(server.wait_for_line("TCP JSON-RPC refusing connections from 127.0.0.1:", std::chrono::seconds(120)));
  EXPECT_TRUE(http(http_port, kLive).starts_with("HTTP/1.1 200")) << server.out() << server.err();

  idle.clear();
  EXPECT_TRUE(http(http_port, kLive).starts_with("HTTP/1.1 200"));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
}

// A method name with a line feed and a NUL byte used to go into the gate's
// warning as it was, forging a log line of its own.
TEST(HostileLoad, CallerTextCannotForgeALogLine) {
  ChildProcess server({"server", "--http-address", "127.0.0.1:0", "--no-rpc"}, clean_env());
  const auto http_port = port_after(server, "REST + JSON-RPC 2.0 listening on http://");
  ASSERT_NE(http_port, 0) << server.out() << server.err();
  const std::string body = R"({"jsonrpc":"2.0","method":"x\n2026-01-01T00:00:00.000000Z  INFO forged\u0000\u0085y","id":1})";
  const std::string answer =
      http(http_port, "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.err();

  std::istringstream lines(server.out());
  bool escaped = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("2026-01-01t00:00:00.000000z")) << line;
    EXPECT_EQ(line.find('\0'), std::string::npos) << line;
    if (line.find(R"(method=x\n2026-01-01t00:00:00.000000z  info forged\u0000\u0085y)") != std::string::npos) {
      escaped = true;
    }
  }
  EXPECT_TRUE(escaped) << server.out();
}

}  // namespace
}  // namespace corvane::service
