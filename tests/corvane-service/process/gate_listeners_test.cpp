// The method gate's mode counts every listener the `corvane server` command
// starts, the typed RPC included: the real executable, its log read back.
#include <regex>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "corvane-service/rpc/client.hpp"

namespace corvane::service::gate_listeners {
namespace {

using testing::ChildProcess;
using testing::clean_env;

// Fault: with the mode unset, a typed RPC listener on a non-loopback
// address left the gate permissive, because only the HTTP and TCP
// addresses chose the mode.
TEST(GateListeners, ANonLoopbackTypedRpcAddressEnforcesTheGate) {
  ChildProcess server({"server", "--http-address", "127.0.0.1:0", "--rpc-address", "0.0.0.0:0"}, clean_env());
  auto mode = server.wait_for_line("method gate: ");
  ASSERT_TRUE(mode) << server.out() << server.err();
  EXPECT_NE(mode->find("enforced mode"), std::string::npos) << *mode;
  EXPECT_NE(mode->find("0.0.0.0"), std::string::npos) << *mode;
  // Enforced, the typed RPC keeps to loopback.
  EXPECT_TRUE(server.wait_for_line("rpc server refuses to bind 0.0.0.0:0")) << server.out();
}

// Fault: with every listener on loopback the start-up line said "every
// JSON-RPC listener", though it counted the typed RPC too; it names the
// listeners it counted.
TEST(GateListeners, ThePermissiveStartUpLineNamesTheListenersItCounted) {
  const struct {
    std::vector<std::string> args;
    std::string counted;
  } cases[] = {
      {{"server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0"}, "(HTTP, typed RPC)"},
      {{"server", "--http-address", "127.0.0.1:0", "--no-rpc"}, "(HTTP)"},
  };
  for (const auto& c : cases) {
    ChildProcess server(c.args, clean_env());
    auto mode = server.wait_for_line("method gate: ");
    ASSERT_TRUE(mode) << server.out() << server.err();
    EXPECT_NE(mode->find("permissive mode (CORVANE_AUTH_MODE is unset and every listener " + c.counted +
                         " is bound to a loopback address)"),
              std::string::npos)
        << *mode;
  }
}

// Fault: a permissive mode asked for by name said nothing about a listener
// that callers on other hosts can reach.
TEST(GateListeners, AnExplicitPermissiveModeNamesEveryOpenListener) {
  auto env = clean_env();
  env["CORVANE_AUTH_MODE"] = "permissive";
  ChildProcess server({"server", "--http-address", "127.0.0.1:0", "--rpc-address", "0.0.0.0:0"}, env);
  auto warning = server.wait_for_line("method gate: permissive mode was chosen by CORVANE_AUTH_MODE");
  ASSERT_TRUE(warning) << server.out() << server.err();
  EXPECT_NE(warning->find("the typed RPC listener is bound to the non-loopback address 0.0.0.0"), std::string::npos)
      << *warning;
  EXPECT_EQ(server.out().find("the HTTP listener"), std::string::npos) << server.out();

  // The typed RPC says once that its calls are unauthenticated, and serves.
  server.rewind();
  auto starting = server.wait_for_line("rpc server starting on 0.0.0.0:0");
  ASSERT_TRUE(starting) << server.out();
  EXPECT_NE(starting->find("its calls carry no credentials and run unauthenticated"), std::string::npos) << *starting;
  auto listening = server.wait_for_line("Corvane rpc server listening on 0.0.0.0:");
  ASSERT_TRUE(listening) << server.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*listening, m, std::regex(R"(:(\d+)\s*$)"))) << *listening;
  auto client = rpc::RpcClient::connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(m[1])));
  ASSERT_TRUE(client) << client.error();
  auto answer = client->call(rpc::CorvaneRpcRequest{rpc::request::Status{}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(std::holds_alternative<rpc::CorvaneRpcResponse>(answer->body));
}

}  // namespace
}  // namespace corvane::service::gate_listeners
