// `corvane status` asked of a real running server: it reads "/health".
#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace corvane::service::testing {
namespace {

TEST(StatusCommand, ARunningServerIsHealthy) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"CORVANE_PORT", "CORVANE_HTTP_PORT", "CORVANE_HTTP_ADDRESS", "STORAGE_BACKEND",
                           "CORVANE_AUTH_MODE", "CORVANE_AUTH_TOKENS_FILE", "DISCOVERY_ADDRESS", "RPC_PORT"}) {
    env[name] = std::nullopt;
  }
  env["ORBISK_SOCKET_DIR"] = "/nonexistent-corvane-test";
  // Port 0 lets the system pick a free port, so the real number is known only from the line the
  // server prints once it listens.
  ChildProcess server({"server", "--http-address", "127.0.0.1:0", "--no-rpc"}, env);
  auto line = server.wait_for_line("REST + JSON-RPC 2.0 listening on http://");
  ASSERT_TRUE(line) << server.out() << server.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << *line;
  const std::string address = "127.0.0.1:" + m[1].str();

  auto r = run_corvane({"status", "--address", address});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string head = "Checking Corvane at http://" + address + "/health...\nCorvane is healthy at " + address + "\n  ";
  // This must stop the test on failure, because substr below throws when the output is shorter
  // than head.
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  // regex_match has to cover the whole rest, so an added or reordered field fails here. Only the
  // uptime may vary.
  EXPECT_TRUE(std::regex_match(r.out.substr(head.size()),
                               std::regex(R"(\{"status":"healthy","version":"0\.7\.61","service":"corvane","uptime_secs":\d+,)"
                                          R"("store":\{"available":true,"braid_count":0,"backend":"memory"\}\}\n)")))
      << r.out;

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
}

}  // namespace
}  // namespace corvane::service::testing
