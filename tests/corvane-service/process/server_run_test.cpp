// The `corvane server` command as a user runs it: the real executable on
// loopback ports the system chooses, spoken to over real sockets, stopped by
// a signal.
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../corvane-integration/fake_registry.hpp"
#include "../../corvane-store-oskel/temp_dir.hpp"
#include "child_process.hpp"
#include "loopback_http.hpp"
#include "corvane-service/net/default_budget.hpp"
#include "corvane-service/rpc/client.hpp"
#include "../net/fake_system_root.hpp"

namespace corvane::service::server {
namespace {

using testing::ChildProcess;
using testing::clean_env;
using testing::http;
namespace asio = boost::asio;

std::uint16_t port_of(const std::string& line) {
  std::smatch m;
  const std::regex tail(R"(:(\d+)/?\s*$)");
  if (!std::regex_search(line, m, tail)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::string post_jsonrpc(std::uint16_t port, const std::string& body) {
  return http(port, "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The position of each needle in the output, in the order given; -1 for a missing one.
std::vector<long> positions(const std::string& out, const std::vector<std::string>& needles) {
  std::vector<long> at;
  for (const auto& n : needles) {
    const auto p = out.find(n);
    at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
  }
  return at;
}

TEST(ServerRun, FullStartServesEveryFrontEndAndStopsCleanlyOnSigint) {
  ChildProcess server({"server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0", "--port", "0"},
                      clean_env());
  auto http_line = server.wait_for_line("REST + JSON-RPC 2.0 listening on http://");
  ASSERT_TRUE(http_line) << server.out() << server.err();
  const auto http_port = port_of(*http_line);
  ASSERT_NE(http_port, 0);
  server.rewind();  // the listeners log in no fixed order
  auto tcp_line = server.wait_for_line("JSON-RPC 2.0 TCP (newline-delimited) listening on 127.0.0.1:");
  ASSERT_TRUE(tcp_line) << server.out();
  const auto tcp_port = port_of(*tcp_line);
  ASSERT_NE(tcp_port, 0);
  server.rewind();
  auto rpc_line = server.wait_for_line("Corvane rpc server listening on 127.0.0.1:");
  ASSERT_TRUE(rpc_line) << server.out();
  const auto rpc_port = port_of(*rpc_line);
  ASSERT_NE(rpc_port, 0);

  // HTTP: a braid created and read back over JSON-RPC.
  auto created = nlohmann::json::parse(body_of(post_jsonrpc(
      http_port,
      R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"sha256:abc","mime_type":"text/plain","size":3},"id":1})")));
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["@id"];
  auto read = nlohmann::json::parse(body_of(
      post_jsonrpc(http_port, R"({"jsonrpc":"2.0","method":"braid.get","params":{"id":")" + id + R"("},"id":2})")));
  EXPECT_EQ(read["result"]["@id"], id) << read.dump();

  // A line over the TCP listener: the same store answers.
  {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), tcp_port});
    const std::string lines = "\r\n{\r\n" R"({"jsonrpc":"2.0","method":"BRAID.GET","params":{"id":")" + id +
                              R"("},"id":7})" "\r\n";
    asio::write(s, asio::buffer(lines));
    std::string answers;
    asio::read_until(s, asio::dynamic_buffer(answers), '\n');
    const auto first = answers.substr(0, answers.find('\n'));
    EXPECT_TRUE(first.starts_with(R"({"error":{"code":-32700,"message":"Parse error: )")) << first;
    EXPECT_TRUE(first.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << first;
    answers.erase(0, answers.find('\n') + 1);
    asio::read_until(s, asio::dynamic_buffer(answers), '\n');
    auto second = nlohmann::json::parse(answers.substr(0, answers.find('\n')));
    EXPECT_EQ(second["id"], 7);
    EXPECT_EQ(second["result"]["@id"], id);
  }

  // A typed RPC call.
  {
    auto client = rpc::RpcClient::connect("127.0.0.1", rpc_port);
    ASSERT_TRUE(client) << client.error();
    auto status = client->call(rpc::CorvaneRpcRequest{rpc::request::Status{}});
    ASSERT_TRUE(status) << status.error();
    auto* answer = std::get_if<rpc::CorvaneRpcResponse>(&status->body);
    ASSERT_NE(answer, nullptr);
    auto s = answer->get<20>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->store_backend, "memory");
  }

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
  const auto at = positions(server.out(), {
                                              "Corvane starting — semantic provenance and attribution layer",
                                              "Service initialized ambrel=corvane storage=memory",
                                              "REST + JSON-RPC 2.0 listening on http://127.0.0.1:",
                                              "  Health: http://127.0.0.1:",
                                              "  JSON-RPC: POST http://127.0.0.1:",
                                              "  REST API: http://127.0.0.1:",
                                              "TCP JSON-RPC opt-in enabled addr=127.0.0.1:0",
                                              "Received shutdown signal",
                                              "Corvane shut down cleanly",
                                          });
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_GE(at[i], 0) << i << "\n" << server.out();
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << i;
    }
  }
  EXPECT_EQ(server.out().find("Transport endpoint injected by launcher"), std::string::npos);
}

TEST(ServerRun, SigtermEndsARunWithoutTcpOrRpc) {
  ChildProcess server({"server", "--http-port", "0", "--no-rpc", "--rpc-address", "not an address"}, clean_env());
  ASSERT_TRUE(server.wait_for_line("TCP JSON-RPC disabled")) << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  const auto at = positions(server.out(), {"TCP JSON-RPC disabled (UDS-only mode — pass --port to enable)",
                                           "Received shutdown signal", "Corvane shut down cleanly"});
  EXPECT_GE(at[0], 0);
  EXPECT_LT(at[0], at[1]);
  EXPECT_LT(at[1], at[2]);
  EXPECT_EQ(server.out().find("rpc server starting"), std::string::npos);
}

// A signal sent while the service is still starting met the default action
// and killed it (exit 130 or 143, nothing shut down): the handlers came only
// after every listener had started. The first "listening" line now comes
// after them.
TEST(ServerRun, ASignalSentAsSoonAsHttpListensStopsTheRunCleanly) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ChildProcess server({"server", "--http-port", "0", "--port", "0", "--rpc-address", "127.0.0.1:0"}, clean_env());
    ASSERT_TRUE(server.wait_for_line("REST + JSON-RPC 2.0 listening on http://")) << server.out() << server.err();
    server.signal(sig);
    EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
    const auto at = positions(server.out(), {"Received shutdown signal", "Corvane shut down cleanly"});
    EXPECT_GE(at[0], 0) << server.out();
    EXPECT_LT(at[0], at[1]) << server.out();
  }
}

// A SIGINT or SIGTERM sent during the bootstrap's capability announcement,
// which a registry that takes the registration and never answers holds up
// for ten seconds, met the default action: the process ended by the signal
// with its store open, as the handlers came only after the whole
// bootstrap. From the store's open on the signal stops the run: the
// announcement is given up, no listener serves, the store closes and the
// run ends with 0.
TEST(ServerRun, ASignalDuringTheAnnouncementEndsTheRunCleanlyBeforeItServes) {
  const struct {
    int sig;
    bool persistent;
  } cases[] = {{SIGINT, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("signal {}, {} store", c.sig, c.persistent ? "persistent" : "in-memory"));
    // Set once the registration has reached the registry, which then keeps
    // the announcement waiting for an answer.
    auto asked = std::make_shared<std::promise<void>>();
    auto registered = asked->get_future();
    auto first = std::make_shared<std::once_flag>();
    using integration::discovery::ClientRequest;
    using integration::discovery::ServerMessage;
    integration::testing::FakeRegistry registry([asked, first](const ClientRequest&) -> std::optional<ServerMessage> {
      std::call_once(*first, [&] { asked->set_value(); });
      return std::nullopt;
    });
    auto env = clean_env();
    env["DISCOVERY_ADDRESS"] = registry.address();
    env["AMBREL_CAPABILITIES"] = "signing";
    store_oskel::testing::TempDir dir;
    std::vector<std::string> args{"server", "--http-port", "0", "--port", "0", "--rpc-address", "127.0.0.1:0"};
    if (c.persistent) args.insert(args.end(), {"--storage", "oskel", "--storage-path", dir.file("braids.oskel")});
    ChildProcess server(args, env);
    ASSERT_EQ(registered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << server.out() << server.err();
    server.signal(c.sig);
    EXPECT_EQ(server.wait(), 0) << "(128 + n: ended by signal n)\n" << server.out() << server.err();
    const auto at = positions(server.out(), {"Storage backend initialized", "Received shutdown signal",
                                             "Corvane shut down cleanly"});
    EXPECT_GE(at[0], 0) << server.out();
    EXPECT_LT(at[0], at[1]) << server.out();
    EXPECT_LT(at[1], at[2]) << server.out();
    EXPECT_EQ(server.out().find("listening on"), std::string::npos) << server.out();
  }
}

// A TCP JSON-RPC address that cannot be bound must not take the service
// down: the failure is logged, HTTP keeps serving and the run still ends
// cleanly with 0.
TEST(ServerRun, ATcpBindFailureIsLoggedAndTheRunStillEndsWithZero) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = std::to_string(taken.local_endpoint().port());

  ChildProcess server({"server", "--http-port", "0", "--no-rpc", "--port", busy}, clean_env());
  auto http_line = server.wait_for_line("REST + JSON-RPC 2.0 listening on http://");
  ASSERT_TRUE(http_line) << server.out() << server.err();
  const auto http_port = port_of(*http_line);
  server.rewind();
  auto failed = server.wait_for_line("TCP JSON-RPC listener error: ");
  ASSERT_TRUE(failed) << server.out();
  EXPECT_NE(failed->find("Address already in use"), std::string::npos) << *failed;

  // HTTP still answers.
  const auto live = http(http_port, "GET /live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(live.starts_with("HTTP/1.1 200")) << live;

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.out();
  const auto at = positions(server.out(), {"TCP JSON-RPC opt-in enabled", "TCP JSON-RPC listener error: ",
                                           "Received shutdown signal", "Corvane shut down cleanly"});
  EXPECT_GE(at[0], 0) << server.out();
  EXPECT_LT(at[0], at[1]);
  EXPECT_LT(at[1], at[2]);
  EXPECT_LT(at[2], at[3]);
  EXPECT_EQ(server.out().find("JSON-RPC 2.0 TCP (newline-delimited) listening"), std::string::npos);
}

// The memory budget's start-up line said "set by CORVANE_MEMORY_BUDGET_MB"
// when the variable was unset. It now says where its figure came from: the
// variable, or the default and whether the machine's memory or the
// container's limit set it. Unset and empty alike take the default.
TEST(ServerRun, TheMemoryBudgetLineSaysWhereItsFigureCameFrom) {
  // The server reads its machine from these trees, not this one's: a
  // machine of 4 GiB, in a cgroup limited to 1 GiB or not limited.
  const std::string meminfo = "MemTotal:        4194304 kB\nMemFree:         2097152 kB\n";
  const service::testing::FakeSystemRoot limited({{"proc/meminfo", meminfo},
                                                  {"proc/self/cgroup", service::testing::kCgroupV2Cgroup},
                                                  {"proc/self/mountinfo", service::testing::kCgroupV2Mount},
                                                  {service::testing::kCgroupV2Limit, "1073741824\n"}});
  const service::testing::FakeSystemRoot unlimited({{"proc/meminfo", meminfo},
                                                    {"proc/self/cgroup", service::testing::kCgroupV2Cgroup},
                                                    {"proc/self/mountinfo", service::testing::kCgroupV2Mount},
                                                    {service::testing::kCgroupV2Limit, "max\n"}});
  const std::string budget_line = "memory budget for client requests and answers: ";
  const struct {
    std::optional<std::string> value;
    const service::testing::FakeSystemRoot& machine;
    std::string line;
  } cases[] = {
      {std::nullopt, limited,
       budget_line + "128 MiB (default: an eighth of the container's memory limit of 1024 MiB, at least 64 and at "
                     "most 512 MiB)"},
      {"", unlimited,
       budget_line + "512 MiB (default: an eighth of the machine's memory of 4096 MiB, at least 64 and at most "
                     "512 MiB)"},
      {"96", limited, budget_line + "96 MiB (set by CORVANE_MEMORY_BUDGET_MB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto env = clean_env();
    env["CORVANE_MEMORY_BUDGET_MB"] = c.value;
    env[std::string(net::kMemoryFilesRootVariable)] = c.machine.path().string();
    ChildProcess server({"server", "--http-port", "0", "--no-rpc"}, env);
    const auto line = server.wait_for_line(budget_line);
    ASSERT_TRUE(line) << server.out() << server.err();
    EXPECT_TRUE(line->ends_with(c.line)) << *line << "\n" << c.line;
    ASSERT_TRUE(server.wait_for_line("REST + JSON-RPC 2.0 listening on http://")) << server.out();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 0) << server.out();
  }

  // Anything but whole MiB from 32 up stops the start.
  auto env = clean_env();
  env["CORVANE_MEMORY_BUDGET_MB"] = "16";
  const auto refused = testing::run_corvane({"server", "--http-port", "0", "--no-rpc"}, env);
  EXPECT_EQ(refused.code, 2) << refused.out;
  EXPECT_NE(refused.out.find("CORVANE_MEMORY_BUDGET_MB must be a whole number of MiB from 32 to 1048576, not \"16\""),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find(budget_line), std::string::npos);
}

TEST(ServerRun, ExitCodesOfFailedStarts) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  auto in_use = testing::run_corvane({"server", "--http-address", busy}, clean_env());
  EXPECT_EQ(in_use.code, 3) << in_use.out;
  EXPECT_NE(in_use.out.find("Failed to bind HTTP on " + busy + ": "), std::string::npos) << in_use.out;
  // The record carries the system's text alone, with no step name before it.
  EXPECT_NE(in_use.out.find("Failed to bind HTTP on " + busy + ": Address already in use\n"), std::string::npos)
      << in_use.out;
  EXPECT_EQ(in_use.out.find("rpc server starting"), std::string::npos);

  auto bad_rpc = testing::run_corvane({"server", "--rpc-address", "localhost:1"}, clean_env());
  EXPECT_EQ(bad_rpc.code, 2) << bad_rpc.out;
  const auto at = positions(bad_rpc.out, {"REST API: http://127.0.0.1:",
                                          "rpc invalid address 'localhost:1': invalid socket address syntax"});
  EXPECT_GE(at[0], 0);
  EXPECT_LT(at[0], at[1]) << bad_rpc.out;

  auto bad_http = testing::run_corvane({"server", "--http-address", "localhost:80"}, clean_env());
  EXPECT_EQ(bad_http.code, 2);
  EXPECT_NE(bad_http.out.find("HTTP invalid address 'localhost:80': invalid socket address syntax"), std::string::npos);

  auto bad_store = testing::run_corvane({"server", "-s", "Memory"}, clean_env());
  EXPECT_EQ(bad_store.code, 2);
  EXPECT_NE(bad_store.out.find("Bootstrap failed: Storage initialization error: Internal error: Unknown storage "
                               "backend: 'Memory'. Valid options: memory, oskel"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::service::server
