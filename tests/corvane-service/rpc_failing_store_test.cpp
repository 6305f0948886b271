// The typed RPC's probes over a store that cannot count: the process is
// alive, but not ready, and health and status report the store's error
// instead of a count.
#include <gtest/gtest.h>

#include "corvane-service/rpc/server.hpp"
#include "http/state_over.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::rpc {
namespace {


TEST(RpcProbes, AStoreThatCannotCountIsAliveButNotReady) {
  http::testing::SwitchBackend backend;
  auto state = http::testing::make_state_over(backend, gate::EnforcementMode::Permissive, "oskel");
  boost::asio::thread_pool pool(1);
  const ServeCorvaneRpc serve(CorvaneServer::from_app_state(state, pool.get_executor()));
  auto call = [&](CorvaneRpcRequest r) {
    return service::testing::serve_sync(serve, std::move(r));
  };

  // Counting works: every probe is good.
  EXPECT_TRUE(call(CorvaneRpcRequest{request::HealthCheck{}}).get<17>());
  EXPECT_TRUE(call(CorvaneRpcRequest{request::HealthReadiness{}}).get<19>());
  EXPECT_TRUE(call(CorvaneRpcRequest{request::Status{}}).get<20>());

  backend.store->fail_count = true;
  EXPECT_TRUE(call(CorvaneRpcRequest{request::HealthLiveness{}}).get<18>());
  EXPECT_FALSE(call(CorvaneRpcRequest{request::HealthReadiness{}}).get<19>());
  auto health = call(CorvaneRpcRequest{request::HealthCheck{}}).get<17>();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error(), RpcError::store("Internal error: count failed"));
  auto status = call(CorvaneRpcRequest{request::Status{}}).get<20>();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), RpcError::store("Internal error: count failed"));
  pool.join();
}

}  // namespace
}  // namespace corvane::service::rpc
