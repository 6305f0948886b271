// Answers computed from a braid (attribution chains, rewards, rankings,
// witnesses, PROV-O documents) come from the very braid whose privacy terms
// were checked, on every front end, over real sockets.
#include <atomic>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../jsonrpc/engine_fixture.hpp"
#include "../rpc_harness.hpp"
#include "corvane-service/rpc/client.hpp"
#include "forwarding_store.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace checked_braid {

// A store whose braid of one content hash changes after its first read:
// the first read of that hash or identifier answers `first`, every later
// one `later` (same identifier and hash, other content), as if `later` had
// been stored in between. Everything else is the in-memory store's.
struct ChangingStore final : store::testing::ForwardingStore {
  core::braid::Braid first, later;
  std::atomic<int> reads{0};

  ChangingStore(core::braid::Braid a, core::braid::Braid b) : first(std::move(a)), later(std::move(b)) {}

  // The braid this read of the changing one answers.
  core::braid::Braid next() { return reads++ == 0 ? first : later; }

  store::StoreResult<std::optional<core::braid::Braid>> get(const core::types::BraidId& id,
                                                            core::memory::Allowance& a) override {
    if (id == first.id) return next();
    return inner.get(id, a);
  }
  store::StoreResult<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& h,
                                                                    core::memory::Allowance& a) override {
    if (h == first.data_hash) return next();
    return inner.get_by_hash(h, a);
  }
  store::StoreResult<std::vector<core::braid::Braid>> get_all_by_hash(const core::types::ContentHash& h,
                                                                       core::memory::Allowance& a) override {
    if (h == first.data_hash) return std::vector<core::braid::Braid>{next()};
    return inner.get_all_by_hash(h, a);
  }
};

// What a front end answered: its text, or the error's.
struct Answer {
  bool ok = false;
  std::string text;
};

// Fault: the attribution methods and routes, and the typed RPC's PROV-O
// export of one braid, checked the privacy terms of one read and computed
// from a second: a braid stored under the hash in between, private to
// someone else, was answered over terms nobody checked. The first read here
// is a public braid by did:key:first; every later read is a braid of the
// same identifier private to did:key:second. Every answer must be about the
// first.
TEST(CheckedBraid, AnswersComeFromTheBraidThatWasChecked) {
  const auto first = make_braid({.hash = "h:swap", .agent = "did:key:first"});
  const auto later = make_braid({.hash = "h:swap", .agent = "did:key:second", .role = core::agents::AgentRole::creator(),
                                 .privacy = R"({"visibility":"private"})"});
  boost::asio::thread_pool pool{1};
  auto store = std::make_shared<ChangingStore>(first, later);
  auto backend =
      std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(store, pool.get_executor()));
  app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto state = app::AppState::with_store(backend, core::agents::Did(std::string(kServiceAgent)), options);
  state.method_gate = make_state(gate::EnforcementMode::Permissive).method_gate;

  TestServer server(create_router(state, {}));
  Client client = server.client();
  service::testing::RpcHarness typed(state);
  ASSERT_TRUE(typed.bound());
  auto rpc_client = typed.connect();

  const auto json_rpc = [&](std::string method, std::string params) {
    return [&client, method, params] {
      auto r = rpc_call(client, method, params);
      return Answer{r.contains("result"), r.dump()};
    };
  };
  const auto rest = [&](std::string method, std::string target, std::string body) {
    return [&client, method, target, body] {
      std::vector<std::pair<std::string, std::string>> headers;
      if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
      Reply r = client.request(method, target, body, std::move(headers));
      return Answer{r.status == 200, r.body};
    };
  };
  const auto typed_rpc = [&](rpc::CorvaneRpcRequest request, auto text) {
    return [&rpc_client, request, text] {
      auto answer = rpc_client.call(request);
      if (!answer) return Answer{false, answer.error()};
      // A document comes back as its raw bytes, its texts among them.
      if (auto* raw = std::get_if<rpc::RawJsonAnswer>(&answer->body)) {
        return Answer{true, std::string(raw->bytes.begin(), raw->bytes.end())};
      }
      auto* response = std::get_if<rpc::CorvaneRpcResponse>(&answer->body);
      if (response == nullptr) return Answer{false, "a server error"};
      return text(*response);
    };
  };
  const core::types::ContentHash hash(std::string("h:swap"));

  const struct {
    std::string name;
    std::function<Answer()> call;
    std::string expected;  // in the answer
  } cases[] = {
      {"attribution.chain", json_rpc("attribution.chain", R"({"hash":"h:swap"})"), "did:key:first"},
      {"provenance.lineage", json_rpc("provenance.lineage", R"(["h:swap",{"max_depth":2}])"), "did:key:first"},
      {"attribution.calculate_rewards", json_rpc("attribution.calculate_rewards", R"({"hash":"h:swap","value":10})"),
       "did:key:first"},
      {"attribution.top_contributors", json_rpc("attribution.top_contributors", R"({"hash":"h:swap"})"),
       "did:key:first"},
      {"attribution.witness", json_rpc("attribution.witness", R"({"hash":"h:swap","witness_agent":"did:key:w"})"),
       R"("chain_depth":1)"},
      {"provenance.export_provo", json_rpc("provenance.export_provo", R"({"hash":"h:swap"})"), "did:key:first"},
      {"GET attribution", rest("GET", "/api/v1/attribution/h:swap", ""), "did:key:first"},
      {"POST rewards", rest("POST", "/api/v1/attribution/h:swap/rewards", R"({"total_value":10})"), "did:key:first"},
      {"typed export_provo", typed_rpc(rpc::CorvaneRpcRequest{rpc::request::ExportProvo{hash}},
                                       [](const rpc::CorvaneRpcResponse& r) {
                                         const auto& doc = r.get<15>();
                                         return Answer{false, doc ? "" : doc.error().to_string()};
                                       }),
       "did:key:first"},
      {"typed attribution_chain", typed_rpc(rpc::CorvaneRpcRequest{rpc::request::AttributionChain{hash, {}}},
                                            [](const rpc::CorvaneRpcResponse& r) {
                                              const auto& chain = r.get<6>();
                                              if (!chain) return Answer{false, chain.error().to_string()};
                                              return Answer{true, chain->contributors.at(0).agent.str()};
                                            }),
       "did:key:first"},
  };
  for (const auto& c : cases) {
    store->reads = 0;
    const Answer answer = c.call();
    EXPECT_TRUE(answer.ok) << c.name << ": " << answer.text;
    EXPECT_NE(answer.text.find(c.expected), std::string::npos) << c.name << ": " << answer.text;
    EXPECT_EQ(answer.text.find("did:key:second"), std::string::npos) << c.name << ": " << answer.text;
    EXPECT_GE(store->reads.load(), 1) << c.name;
  }
  // The pool's jobs end before the servers' contexts, which they hand their
  // results to, go.
  server.shutdown();
  (void)typed.stop();
  pool.join();
}

}  // namespace checked_braid
}  // namespace corvane::service::http::testing
