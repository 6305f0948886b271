// The typed RPC's probes and the HTTP probes report the same braid count,
// the store's own figure, found without visiting a braid.
#include <atomic>

#include <gtest/gtest.h>

#include "corvane-core/encoding/api.hpp"
#include "http/state_over.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::rpc_probe_count {
namespace {

// The in-memory store holding, besides its braids, one record it cannot
// read back, as a persistent store can: its cheap count includes that
// record, a full count (which decodes every braid) does not. Full counts
// are counted.
struct StoreWithABrokenRecord final : store::BraidStore {
  store::MemoryStore inner;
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

  store::StoreResult<void> put(const core::braid::Braid& b) override { return inner.put(b); }
  store::StoreResult<std::optional<core::braid::Braid>> get(const core::types::BraidId& id) override {
    return inner.get(id);
  }
  store::StoreResult<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& h) override {
    return inner.get_by_hash(h);
  }
  store::StoreResult<std::vector<core::braid::Braid>> get_all_by_hash(const core::types::ContentHash& h) override {
    return inner.get_all_by_hash(h);
  }
  store::StoreResult<bool> remove(const core::types::BraidId& id) override { return inner.remove(id); }
  store::StoreResult<bool> exists(const core::types::BraidId& id) override { return inner.exists(id); }
  store::StoreResult<bool> remove_if(const core::types::BraidId& id, const store::BraidCondition& c) override {
    return inner.remove_if(id, c);
  }
  store::StoreResult<std::optional<core::braid::Braid>> put_if_replaceable(const core::braid::Braid& b,
                                                                           const store::BraidCondition& c) override {
    return inner.put_if_replaceable(b, c);
  }
  store::StoreResult<store::QueryResult> query(const store::QueryFilter& f, store::QueryOrder o) override {
    return inner.query(f, o);
  }
  store::StoreResult<std::vector<core::braid::Braid>> by_agent(const core::agents::Did& a) override {
    return inner.by_agent(a);
  }
  store::StoreResult<std::vector<core::braid::Braid>> derived_from(const core::types::ContentHash& h) override {
    return inner.derived_from(h);
  }
  store::StoreResult<void> put_activity(const core::activities::Activity& a) override { return inner.put_activity(a); }
  store::StoreResult<std::optional<core::activities::Activity>> get_activity(std::string_view id) override {
    return inner.get_activity(id);
  }
  store::StoreResult<std::vector<core::activities::Activity>> activities_for_braid(
      const core::types::BraidId& id) override {
    return inner.activities_for_braid(id);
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
    ASSERT_TRUE(store->put(braid.value()).has_value());
  }
  auto backend =
      std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(store, pool.get_executor()));
  app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = app::AppState::with_store(backend, core::agents::Did("did:key:service"), options);
  state.method_gate = http::testing::make_state(gate::EnforcementMode::Enforced).method_gate;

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
}

}  // namespace
}  // namespace corvane::service::rpc_probe_count
