// The typed RPC carries no credentials: over a real socket, its operations
// pass the method gate as unauthenticated calls and answer what a caller
// without a token or DID may read or change.
#include <gtest/gtest.h>

#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/privacy/privacy_metadata.hpp"
#include "corvane-service/rpc/operation_names.hpp"
#include "http/switch_store.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::rpc_access {
namespace {

using core::types::BraidId;
using core::types::ContentHash;
using rpc::CorvaneRpcRequest;
using rpc::CorvaneRpcResponse;
namespace request = rpc::request;
using service::testing::memory_state;
using service::testing::RpcHarness;

// The error an answer carries; none for a value or a bare probe flag.
std::optional<rpc::RpcError> error_of(const CorvaneRpcResponse& r) {
  return std::visit(
      [](const auto& tagged) -> std::optional<rpc::RpcError> {
        if constexpr (requires { tagged.value.error(); }) {
          if (!tagged.value.has_value()) return tagged.value.error();
        }
        return std::nullopt;
      },
      r.value);
}

CorvaneRpcResponse call(rpc::RpcClient& client, CorvaneRpcRequest request) {
  auto answer = client.call(request);
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
  if (!answer) return CorvaneRpcResponse::failure(request.index(), rpc::RpcError::internal("no answer"));
  auto* response = std::get_if<CorvaneRpcResponse>(&answer->body);
  EXPECT_NE(response, nullptr) << rpc::kOperationNames[request.index()] << " answered "
                               << (std::holds_alternative<rpc::ServerError>(answer->body)
                                       ? std::get<rpc::ServerError>(answer->body).detail
                                       : std::string("raw JSON"));
  if (response == nullptr) return CorvaneRpcResponse::failure(request.index(), rpc::RpcError::internal("bad answer"));
  return std::move(*response);
}

// A braid by `agent` with content hash `hash`, deriving from `parents`, with
// the privacy terms of `privacy` (JSON text) when given.
core::braid::Braid braid(std::string hash, std::string agent, std::optional<std::string> privacy = {},
                         std::vector<std::string> parents = {}) {
  auto builder = core::braid::Braid::builder()
                     .data_hash(std::move(hash))
                     .mime_type("text/plain")
                     .with_size(5)
                     .attributed_to(core::agents::Did(std::move(agent)));
  for (auto& p : parents) {
    builder = std::move(builder).derived_from(core::entities::EntityReference::by_hash(std::move(p)));
  }
  if (privacy) {
    builder = std::move(builder).privacy(
        core::encoding::from_json_text<core::privacy::PrivacyMetadata>(*privacy).value());
  }
  return std::move(builder).build().value();
}

constexpr std::string_view kPrivate = R"({"visibility":"private","granted_access":["did:key:alice"]})";
constexpr std::string_view kDenied = "Access denied to private braid";

// One request of every operation, in variant order.
std::vector<CorvaneRpcRequest> every_operation() {
  const BraidId id(std::string("urn:braid:h:secret"));
  const ContentHash hash(std::string("h:secret"));
  const auto entity = core::entities::EntityReference::by_hash(hash);
  rpc::CreateBraidRequest create;
  create.data_hash = ContentHash(std::string("h:new"));
  create.mime_type = "text/plain";
  create.size = 1;
  return {
      CorvaneRpcRequest{request::CreateBraid{create}},
      CorvaneRpcRequest{request::GetBraid{id}},
      CorvaneRpcRequest{request::GetBraidByHash{hash}},
      CorvaneRpcRequest{request::QueryBraids{store::QueryFilter{}}},
      CorvaneRpcRequest{request::DeleteBraid{id}},
      CorvaneRpcRequest{request::ProvenanceGraph{entity, 5, true}},
      CorvaneRpcRequest{request::AttributionChain{hash, rpc::AttributionConfig{}}},
      CorvaneRpcRequest{request::CalculateRewards{hash, 10.0}},
      CorvaneRpcRequest{request::TopContributors{hash, 5}},
      CorvaneRpcRequest{request::AgentContributions{core::agents::Did("did:key:bob"), std::nullopt}},
      CorvaneRpcRequest{request::BraidsByAgent{core::agents::Did("did:key:bob")}},
      CorvaneRpcRequest{request::CompressSession{rpc::Session{}}},
      CorvaneRpcRequest{request::CreateMetaBraid{{id}, core::braid::SummaryType::Custom{"c"}}},
      CorvaneRpcRequest{request::AnchorBraid{id, "tholk-1"}},
      CorvaneRpcRequest{request::VerifyAnchor{id}},
      CorvaneRpcRequest{request::ExportProvo{hash}},
      CorvaneRpcRequest{request::ExportGraphProvo{entity, 5}},
      CorvaneRpcRequest{request::HealthCheck{}},
      CorvaneRpcRequest{request::HealthLiveness{}},
      CorvaneRpcRequest{request::HealthReadiness{}},
      CorvaneRpcRequest{request::Status{}},
  };
}

// Fault: with the gate enforced any local process read and deleted any
// braid over the typed RPC without a token.
TEST(RpcAccess, EnforcedGateAnswersOnlyTheProbes) {
  RpcHarness h(memory_state({{"CORVANE_AUTH_MODE", "enforced"}}));
  ASSERT_TRUE(h.bound());
  ASSERT_TRUE(h.state().store->store()->put(braid("h:secret", "did:key:bob"), core::memory::unlimited()).has_value());
  auto client = h.connect();
  const auto requests = every_operation();
  ASSERT_EQ(requests.size(), rpc::kOperationNames.size());
  for (std::size_t op = 0; op < requests.size(); ++op) {
    const auto answer = call(client, requests[op]);
    ASSERT_EQ(answer.index(), op);
    const auto e = error_of(answer);
    if (op >= 17) {
      EXPECT_FALSE(e) << rpc::kOperationNames[op] << ": " << e->message;
      continue;
    }
    ASSERT_TRUE(e) << rpc::kOperationNames[op];
    EXPECT_EQ(e->kind, rpc::RpcError::Kind::InvalidInput) << rpc::kOperationNames[op];
    EXPECT_EQ(e->message, "permission denied: method '" + std::string(rpc::kMirroredMethods[op]) +
                              "' requires a capability token");
  }
  EXPECT_TRUE(h.state()
                  .store->store()
                  ->get(BraidId(std::string("urn:braid:h:secret")), core::memory::unlimited())
                  ->has_value());
  EXPECT_FALSE(
      h.state().store->store()->get(BraidId(std::string("urn:braid:h:new")), core::memory::unlimited())->has_value());
}

// "h:secret" is bob's, private, shared with alice; "h:members" is for
// authenticated callers; "h:open" is public and derives from "h:secret".
class RpcPrivacy : public ::testing::Test {
 protected:
  RpcPrivacy() {
    auto* store = h.state().store->store().get();
    for (const auto& b : {braid("h:secret", "did:key:bob", std::string(kPrivate)),
                          braid("h:members", "did:key:bob", R"({"visibility":"authenticated"})"),
                          braid("h:open", "did:key:alice", std::nullopt, {"h:secret"})}) {
      EXPECT_TRUE(store->put(b, core::memory::unlimited()).has_value());
    }
  }
  bool stored(std::string_view id) {
    return h.state().store->store()->get(BraidId(std::string(id)), core::memory::unlimited())->has_value();
  }

  RpcHarness h{memory_state()};
  rpc::RpcClient client = h.connect();
};

// Fault: the typed RPC answered private braids in full, in single reads,
// lists, graphs, exports, anchors and attribution, to a caller with no
// credentials.
TEST_F(RpcPrivacy, ReadsFollowThePrivacyTermsOfACallerWithoutCredentials) {
  const ContentHash secret(std::string("h:secret"));
  const BraidId secret_id(std::string("urn:braid:h:secret"));
  const struct {
    CorvaneRpcRequest request;
    std::string_view message;
  } refused[] = {
      {CorvaneRpcRequest{request::GetBraid{secret_id}}, kDenied},
      {CorvaneRpcRequest{request::GetBraid{BraidId(std::string("urn:braid:h:members"))}},
       "Authentication required to access this braid"},
      {CorvaneRpcRequest{request::GetBraidByHash{secret}}, kDenied},
      {CorvaneRpcRequest{request::AttributionChain{secret, rpc::AttributionConfig{}}}, kDenied},
      {CorvaneRpcRequest{request::CalculateRewards{secret, 10.0}}, kDenied},
      {CorvaneRpcRequest{request::TopContributors{secret, 5}}, kDenied},
      {CorvaneRpcRequest{request::ExportProvo{secret}}, kDenied},
      {CorvaneRpcRequest{request::AnchorBraid{secret_id, "tholk-1"}}, kDenied},
      {CorvaneRpcRequest{request::VerifyAnchor{secret_id}}, kDenied},
  };
  for (const auto& c : refused) {
    const auto e = error_of(call(client, c.request));
    ASSERT_TRUE(e) << rpc::kOperationNames[c.request.index()];
    EXPECT_EQ(e->kind, rpc::RpcError::Kind::InvalidInput);
    EXPECT_EQ(e->message, c.message) << rpc::kOperationNames[c.request.index()];
  }
  // The public braid reads in full; a missing one keeps its own answer.
  EXPECT_TRUE(call(client, CorvaneRpcRequest{request::GetBraid{BraidId(std::string("urn:braid:h:open"))}})
                  .get<1>()
                  ->has_value());
  const ContentHash none(std::string("h:none"));
  auto missing = error_of(call(client, CorvaneRpcRequest{request::TopContributors{none, 5}}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, rpc::RpcError::Kind::NotFound);

  // Lists leave the unreadable braids out; the store's total stays.
  auto page = call(client, CorvaneRpcRequest{request::QueryBraids{store::QueryFilter{}}}).get<3>();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->braids.size(), 1u);
  EXPECT_EQ(page->braids[0].data_hash.str(), "h:open");
  EXPECT_EQ(page->total_count, 3u);
  auto bobs = call(client, CorvaneRpcRequest{request::BraidsByAgent{core::agents::Did("did:key:bob")}}).get<10>();
  ASSERT_TRUE(bobs);
  EXPECT_TRUE(bobs->empty());

  // Graphs and their exports leave it out too.
  const auto open = core::entities::EntityReference::by_hash(ContentHash(std::string("h:open")));
  auto graph = call(client, CorvaneRpcRequest{request::ProvenanceGraph{open, 5, true}}).get<5>();
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->entities.size(), 1u);
  EXPECT_FALSE(graph->entities.contains("h:secret"));
  // A document answer comes back as its raw bytes.
  auto doc = client.call(CorvaneRpcRequest{request::ExportGraphProvo{open, 5}});
  ASSERT_TRUE(doc) << doc.error();
  auto* raw = std::get_if<rpc::RawJsonAnswer>(&doc->body);
  ASSERT_NE(raw, nullptr);
  const std::string text(raw->bytes.begin(), raw->bytes.end());
  // The readable braid still names its parent's hash; the parent's own
  // node, with its owner, is left out.
  EXPECT_EQ(text.find("did:key:bob"), std::string::npos);
  EXPECT_NE(text.find("h:open"), std::string::npos);
}

// Fault: the typed RPC deleted any braid for any caller.
TEST_F(RpcPrivacy, DeleteLeavesABraidTheCallerMayNotReadAndAnswersAsNotStored) {
  for (std::string_view id : {"urn:braid:h:secret", "urn:braid:h:members", "urn:braid:h:none"}) {
    auto removed = call(client, CorvaneRpcRequest{request::DeleteBraid{BraidId(std::string(id))}}).get<4>();
    ASSERT_TRUE(removed) << id;
    EXPECT_FALSE(*removed) << id;
  }
  EXPECT_TRUE(stored("urn:braid:h:secret"));
  EXPECT_TRUE(stored("urn:braid:h:members"));
  const BraidId open(std::string("urn:braid:h:open"));
  EXPECT_TRUE(*call(client, CorvaneRpcRequest{request::DeleteBraid{open}}).get<4>());
  EXPECT_FALSE(stored("urn:braid:h:open"));
}

// Fault: over a store whose put replaces (the persistent store's rule), a
// create of a private braid's hash replaced it with a public braid.
TEST(RpcAccess, CreateDoesNotReplaceABraidTheCallerMayNotRead) {
  http::testing::SwitchBackend backend;
  backend.store->replace_on_put = true;
  app::AppOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  RpcHarness h(app::AppState::with_store(backend.backend, core::agents::Did("did:key:service"), options));
  ASSERT_TRUE(backend.store->put(braid("h:secret", "did:key:bob", std::string(kPrivate)), core::memory::unlimited())
                  .has_value());
  auto client = h.connect();
  rpc::CreateBraidRequest create;
  create.data_hash = ContentHash(std::string("h:secret"));
  create.mime_type = "text/plain";
  create.size = 1;
  auto refused = error_of(call(client, CorvaneRpcRequest{request::CreateBraid{create}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, kDenied);
  auto kept = backend.store->get(BraidId(std::string("urn:braid:h:secret")), core::memory::unlimited());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->was_attributed_to.str(), "did:key:bob");

  // A public braid of the same identifier is replaced, as before.
  ASSERT_TRUE(backend.store->put(braid("h:open", "did:key:bob"), core::memory::unlimited()).has_value());
  create.data_hash = ContentHash(std::string("h:open"));
  EXPECT_FALSE(error_of(call(client, CorvaneRpcRequest{request::CreateBraid{create}})));
  EXPECT_EQ((*backend.store->get(BraidId(std::string("urn:braid:h:open")), core::memory::unlimited()))
                ->was_attributed_to.str(),
            "did:key:service");
  // The pool's jobs end before the listener's context, which they hand
  // their results to, goes.
  (void)h.stop();
  backend.pool.join();
}

}  // namespace
}  // namespace corvane::service::rpc_access
