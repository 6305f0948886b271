// The typed RPC's probes and the HTTP probes report the same braid count,
// the store's own figure, found without visiting a braid.
#include <atomic>

#include <gtest/gtest.h>

#include "corvane-core/encoding/api.hpp"
#include "forwarding_store.hpp"
#include "http/state_over.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::rpc_probe_count {
namespace {

// The in-memory store holding, besides its braids, one record it cannot
// read back, as a persistent store can: its cheap count includes that
// record, a full count (which decodes every braid) does not. Full counts
// are counted.
struct StoreWithABrokenRecord final : store::testing::ForwardingStore {
  std::atomic<int> full_counts{0};

  store::StoreResult<std::uint64_t> count(const store::QueryFilter& f) override {
    ++full_counts;
    return inner.count(f);
  }
  store::StoreResult<std::uint64_t> stored_count() override {
    auto n = inner.stored_count();
    if (!n) return n;
    return *n + 1;
  }
};

// Fault: the typed health and status operations and the readiness probe
// counted the store by decoding every record (unauthenticated, at a cost in
// proportion to the store), and so reported another braid count than the
// HTTP probes for a store with a record that does not decode.
TEST(ProbeCount, TypedAndHttpProbesReportTheStoresOwnCountWithoutAScan) {
  boost::asio::thread_pool pool{1};
  auto store = std::make_shared<StoreWithABrokenRecord>();
  for (std::string hash : {"h:1", "h:2"}) {
    auto braid = core::braid::Braid::builder()
                     .data_hash(hash)
                     .mime_type("text/plain")
                     .with_size(1)
                     .attributed_to(core::agents::Did("did:key:a"))
                     .build();
    ASSERT_TRUE(store->put(braid.value(), core::memory::unlimited()).has_value());
  }
  auto backend =
      std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(store, pool.get_executor()));
  auto state = http::testing::state_over(backend, gate::EnforcementMode::Enforced);

  http::testing::TestServer server(http::testing::create_router(state, {}));
  auto client = server.client();
  service::testing::RpcHarness typed(state);
  ASSERT_TRUE(typed.bound());
  auto rpc_client = typed.connect();
  auto call = [&](rpc::CorvaneRpcRequest request) {
    auto answer = rpc_client.call(request);
    EXPECT_TRUE(answer.has_value());
    return std::get<rpc::CorvaneRpcResponse>(answer.value().body);
  };

  const auto http_health = core::encoding::parse_json(client.request("GET", "/health").body).value();
  EXPECT_EQ(http_health["store"]["braid_count"], 3u) << http_health.dump();

  auto health = call(rpc::CorvaneRpcRequest{rpc::request::HealthCheck{}}).get<17>();
  ASSERT_TRUE(health) << health.error().to_string();
  EXPECT_EQ(health->braid_count, 3u);
  auto status = call(rpc::CorvaneRpcRequest{rpc::request::Status{}}).get<20>();
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(status->braid_count, 3u);
  EXPECT_TRUE(call(rpc::CorvaneRpcRequest{rpc::request::HealthReadiness{}}).get<19>());

  EXPECT_EQ(store->full_counts.load(), 0);
  // The pool's jobs end before the servers' contexts, which they hand their
  // results to, go.
  server.shutdown();
  (void)typed.stop();
  pool.join();
}

}  // namespace
}  // namespace corvane::service::rpc_probe_count
