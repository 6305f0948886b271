// Who may read, change and get answers about a braid, through JSON-RPC and
// REST on a real socket: a caller may delete or replace only what it may
// read, and answers computed from a braid (attribution, rewards, rankings,
// witnesses) are refused like a read of it.
#include "../jsonrpc/engine_fixture.hpp"

#include <filesystem>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "corvane-store-oskel/oskel_store.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace access_rules {

using core::agents::AgentRole;

constexpr std::string_view kPrivateToAlice = R"({"visibility":"private","granted_access":["did:key:alice"]})";

// "h:secret" is bob's, private, shared with alice; "h:members" is for
// authenticated callers; "h:open" is public and derives from "h:secret".
class AccessRules : public EngineService {
 protected:
  void SetUp() override {
    put({.hash = "h:secret", .agent = "did:key:bob", .role = AgentRole::creator(),
         .privacy = std::string(kPrivateToAlice)});
    put({.hash = "h:members", .agent = "did:key:bob", .privacy = R"({"visibility":"authenticated"})"});
    put({.hash = "h:open", .parents = {"h:secret"}, .role = AgentRole::creator()});
  }
  // The params with a token added ("" for none).
  static std::string with_token(std::string params, std::string_view token) {
    if (token.empty()) return params;
    params.pop_back();
    return params + R"(,"_bearer_token":")" + std::string(token) + R"("})";
  }
  bool stored(std::string_view id) {
    auto found = fx.state.store->store()->get(core::types::BraidId(std::string(id)), core::memory::unlimited());
    return found && found->has_value();
  }
  Reply send(std::string_view method, std::string_view target, std::string_view token, std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, target, std::move(body), std::move(headers));
  }
};

// Fault: attribution answers named the owner, roles and shares of a braid
// the caller may not read, and a witness stored a braid naming it.
TEST_F(AccessRules, AttributionOfAnUnreadableBraidIsRefusedLikeItsRead) {
  const struct {
    std::string method;
    std::string params;
  } calls[] = {
      {"attribution.chain", R"({"hash":"h:secret"})"},
      {"provenance.lineage", R"({"hash":"h:secret"})"},
      {"attribution.calculate_rewards", R"({"hash":"h:secret","value":10})"},
      {"attribution.top_contributors", R"({"hash":"h:secret"})"},
      {"attribution.witness", R"({"hash":"h:secret","witness_agent":"did:key:w"})"},
  };
  const std::string witness_id = "urn:braid:witness:urn:braid:h:secret:did:key:w";
  for (const auto& c : calls) {
    for (std::string_view token : {"", "nope", "plain-token"}) {
      auto e = error(c.method, with_token(c.params, token));
      EXPECT_EQ(e["code"], -32001) << c.method << " " << token;
      EXPECT_EQ(e["message"], "Access denied to private braid") << c.method << " " << token;
      EXPECT_FALSE(e.contains("data")) << c.method;
    }
    EXPECT_FALSE(stored(witness_id)) << c.method;
    // Alice may read it, so she gets the answer.
    auto r = rpc(c.method, with_token(c.params, "alice-token"));
    EXPECT_TRUE(r.contains("result")) << c.method << " -> " << r.dump();
  }
  EXPECT_TRUE(stored(witness_id));

  // An authenticated-only braid needs a valid token, whichever DID it has.
  auto e = error("attribution.chain", R"({"hash":"h:members"})");
  EXPECT_EQ(e["code"], -32001);
  EXPECT_EQ(e["message"], "Authentication required to access this braid");
  EXPECT_TRUE(rpc("attribution.chain", R"({"hash":"h:members","_bearer_token":"plain-token"})").contains("result"));

  // A readable root whose ancestry holds an unreadable braid still answers.
  EXPECT_TRUE(rpc("attribution.chain", R"({"hash":"h:open"})").contains("result"));
  // A hash with no braid keeps the engine's own answer.
  EXPECT_EQ(error("attribution.chain", R"({"hash":"h:none"})")["message"], "Braid not found: h:none");
}

// Fault: the REST attribution routes answered for a braid the caller may
// not read; they must answer exactly as for a hash that is not stored.
TEST_F(AccessRules, RestAttributionOfAnUnreadableBraidAnswersAsNotStored) {
  const struct {
    std::string method;
    std::string path;  // "{}" stands for the hash
    std::string body;
  } routes[] = {
      {"GET", "/api/v1/attribution/{}", ""},
      {"POST", "/api/v1/attribution/{}/rewards", R"({"total_value":10})"},
  };
  auto at = [](std::string path, std::string_view hash) { return path.replace(path.find("{}"), 2, hash); };
  for (const auto& r : routes) {
    Reply absent = send(r.method, at(r.path, "h:none"), "", r.body);
    ASSERT_NE(absent.status, 200u);
    for (std::string_view token : {"", "plain-token"}) {
      Reply refused = send(r.method, at(r.path, "h:secret"), token, r.body);
      EXPECT_EQ(refused.status, absent.status) << r.path << " " << token;
      std::string expected = absent.body;
      expected.replace(expected.find("h:none"), 6, "h:secret");
      EXPECT_EQ(refused.body, expected) << r.path << " " << token;
    }
    Reply alice = send(r.method, at(r.path, "h:secret"), "alice-token", r.body);
    EXPECT_EQ(alice.status, 200u) << r.path << " " << alice.body;
    EXPECT_NE(alice.body.find("did:key:bob"), std::string::npos) << alice.body;
  }
}

// Fault: a delete removed a private braid for any caller allowed to call
// it; it must answer as for a braid that is not stored and keep it.
TEST_F(AccessRules, DeleteRemovesOnlyABraidTheCallerMayRead) {
  for (std::string_view token : {"", "plain-token"}) {
    EXPECT_EQ(result("braid.delete", with_token(R"({"id":"urn:braid:h:secret"})", token)), false) << token;
    EXPECT_EQ(send("DELETE", "/api/v1/braids/urn:braid:h:secret", token).status, 204u) << token;
    EXPECT_TRUE(stored("urn:braid:h:secret")) << token;
  }
  // The same answers as for a braid that is not stored.
  EXPECT_EQ(result("braid.delete", R"({"id":"urn:braid:h:none"})"), false);
  EXPECT_EQ(send("DELETE", "/api/v1/braids/urn:braid:h:none", "").status, 204u);

  EXPECT_EQ(result("braid.delete", R"({"id":"urn:braid:h:members"})"), false);
  EXPECT_TRUE(stored("urn:braid:h:members"));
  EXPECT_EQ(send("DELETE", "/api/v1/braids/urn:braid:h:members", "plain-token").status, 204u);
  EXPECT_FALSE(stored("urn:braid:h:members"));

  EXPECT_EQ(result("braid.delete", R"({"id":"urn:braid:h:secret","_bearer_token":"alice-token"})"), true);
  EXPECT_FALSE(stored("urn:braid:h:secret"));
}

// A new, empty directory for this test's store: `prefix`, then the process
// and the test's name.
std::filesystem::path fresh_test_dir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The service over the persistent store, whose put replaces a braid of the
// same identifier.
class PersistentAccessRules : public ::testing::Test {
 protected:
  PersistentAccessRules() {
    dir_ = fresh_test_dir("corvane-access-");
    store_ = store_oskel::open_braid_store((dir_ / "braids.oskel").string()).value();
    backend_ = std::make_shared<const backend::BraidBackend>(
        backend::BraidBackend::persistent(store_, pool_.get_executor()));
    state_ = std::make_unique<app::AppState>(state_over(backend_, gate::EnforcementMode::Permissive));
    server_ = std::make_unique<TestServer>(create_router(*state_, {}));
  }
  ~PersistentAccessRules() override {
    // The pool's jobs end before the server's contexts, which they hand
    // their results to, go.
    server_->shutdown();
    pool_.join();
    server_.reset();
    state_.reset();
    backend_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The stored braid's attributed agent, or "" when none is stored.
  std::string owner_of(std::string_view id) {
    auto found = store_->get(core::types::BraidId(std::string(id)), core::memory::unlimited());
    if (!found || !*found) return "";
    return (*found)->was_attributed_to.str();
  }

  std::filesystem::path dir_;
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<store::BraidStore> store_;
  std::shared_ptr<const backend::BraidBackend> backend_;
  std::unique_ptr<app::AppState> state_;
  std::unique_ptr<TestServer> server_;
};

// Fault: on the persistent store a create of a private braid's hash
// replaced it with the caller's public braid.
TEST_F(PersistentAccessRules, CreateDoesNotReplaceABraidTheCallerMayNotRead) {
  ASSERT_TRUE(
      store_
          ->put(make_braid({.hash = "h:secret", .agent = "did:key:bob", .privacy = std::string(kPrivateToAlice)}),
                core::memory::unlimited())
          .has_value());
  Client client = server_->client();
  const std::string create = R"({"data_hash":"h:secret","mime_type":"text/plain","size":1)";
  for (std::string_view token : {"", "plain-token"}) {
    const std::string credentials = token.empty() ? "" : R"(,"_bearer_token":")" + std::string(token) + "\"";
    auto answer = rpc_call(client, "braid.create", create + credentials + "}");
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32001);
    EXPECT_EQ(answer["error"]["message"], "Access denied to private braid");
    EXPECT_EQ(owner_of("urn:braid:h:secret"), "did:key:bob") << token;
  }
  Reply rest = client.post_json(
      "/api/v1/braids",
      R"({"data_hash":"h:secret","mime_type":"text/plain","size":1,"was_attributed_to":"did:key:eve"})");
  EXPECT_EQ(rest.status, 400u) << rest.body;
  EXPECT_EQ(rest.body, R"({"error":"bad_request","message":"bad request: Access denied to private braid"})");
  EXPECT_EQ(owner_of("urn:braid:h:secret"), "did:key:bob");

  // A braid the caller may read is replaced, as the persistent store does.
  auto replaced = rpc_call(client, "braid.create", create + R"(,"_bearer_token":"alice-token"})");
  ASSERT_TRUE(replaced.contains("result")) << replaced.dump();
  EXPECT_EQ(owner_of("urn:braid:h:secret"), std::string(kServiceAgent));
  auto again = rpc_call(client, "braid.create", create + "}");
  EXPECT_TRUE(again.contains("result")) << again.dump();
}

// Fault: the methods that record contributions stored their braids without
// asking whether one of the same identifier was a braid the caller may not
// read, so on the persistent store they replaced it.
TEST_F(PersistentAccessRules, RecordingDoesNotReplaceABraidTheCallerMayNotRead) {
  ASSERT_TRUE(
      store_
          ->put(make_braid({.hash = "h:secret", .agent = "did:key:bob", .privacy = std::string(kPrivateToAlice)}),
                core::memory::unlimited())
          .has_value());
  Client client = server_->client();
  const struct {
    std::string method;
    std::string params;
  } calls[] = {
      {"contribution.record", R"({"agent":"did:key:eve","role":"Creator","content_hash":"h:secret","size":1})"},
      {"contribution.record_session",
       R"({"session_id":"s1","source_ambrel":"svc","contributions":[{"agent":"did:key:eve","role":"Creator","content_hash":"h:secret"}]})"},
  };
  for (const auto& c : calls) {
    auto answer = rpc_call(client, c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << c.method << " " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32001) << c.method;
    EXPECT_EQ(answer["error"]["message"], "Access denied to private braid") << c.method;
    EXPECT_EQ(owner_of("urn:braid:h:secret"), "did:key:bob") << c.method;
  }
}

// The service over either store, with "h:secret" stored: bob's, private,
// shared with alice.
struct ServiceOverStore {
  explicit ServiceOverStore(bool persistent) {
    if (persistent) {
      dir = fresh_test_dir("corvane-duplicate-");
      backend = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::persistent(
          store_oskel::open_braid_store((dir / "braids.oskel").string()).value(), pool.get_executor()));
    } else {
      backend = std::make_shared<const backend::BraidBackend>(backend::BraidBackend::memory());
    }
    state = std::make_unique<app::AppState>(state_over(backend, gate::EnforcementMode::Permissive));
    server = std::make_unique<TestServer>(create_router(*state, {}));
    (void)backend->store()->put(
        make_braid({.hash = "h:secret", .agent = "did:key:bob", .privacy = std::string(kPrivateToAlice)}),
        core::memory::unlimited());
  }
  ~ServiceOverStore() {
    // The pool's jobs end before the server's contexts, which they hand
    // their results to, go.
    server->shutdown();
    pool.join();
    server.reset();
    state.reset();
    backend.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string owner() {
    auto found =
        backend->store()->get(core::types::BraidId(std::string("urn:braid:h:secret")), core::memory::unlimited());
    return found && *found ? (*found)->was_attributed_to.str() : "";
  }

  std::filesystem::path dir;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<const backend::BraidBackend> backend;
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<TestServer> server;
};

// Fault: over the in-memory store, which never replaces, a duplicate create
// of a braid the caller may not read was refused with the read's -32001,
// while a duplicate of a readable braid got the store's own answer; every
// caller now gets "Braid already exists", which says no more than a
// duplicate of a readable braid does. The persistent store replaces, so
// there the braid the caller may not read is still refused with -32001.
TEST(DuplicateCreate, EachStoreAnswersADuplicateOfAnUnreadableBraidByItsOwnRule) {
  const std::string exists = "Braid already exists: urn:braid:h:secret";
  const std::string denied = "Access denied to private braid";
  const struct {
    bool persistent;
    std::string token;  // "" for none
    std::int64_t code;  // 0: created
    std::string message;
    std::string owner_after;
  } cases[] = {
      {false, "", -32603, exists, "did:key:bob"},
      {false, "plain-token", -32603, exists, "did:key:bob"},
      {false, "alice-token", -32603, exists, "did:key:bob"},
      {true, "", -32001, denied, "did:key:bob"},
      {true, "plain-token", -32001, denied, "did:key:bob"},
      {true, "alice-token", 0, "", std::string(kServiceAgent)},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(c.persistent ? "persistent" : "in-memory") + " " + c.token;
    ServiceOverStore service(c.persistent);
    Client client = service.server->client();
    std::string params = R"({"data_hash":"h:secret","mime_type":"text/plain","size":1)";
    if (!c.token.empty()) params += R"(,"_bearer_token":")" + c.token + "\"";
    auto answer = rpc_call(client, "braid.create", params + "}");
    if (c.code == 0) {
      EXPECT_TRUE(answer.contains("result")) << where << " " << answer.dump();
    } else {
      ASSERT_TRUE(answer.contains("error")) << where << " " << answer.dump();
      EXPECT_EQ(answer["error"]["code"], c.code) << where;
      EXPECT_EQ(answer["error"]["message"], c.message) << where;
    }
    EXPECT_EQ(service.owner(), c.owner_after) << where;
  }

  // REST, without a token: the in-memory store's duplicate is its store
  // error, as for any duplicate.
  ServiceOverStore memory(false);
  Reply rest = memory.server->client().post_json(
      "/api/v1/braids",
      R"({"data_hash":"h:secret","mime_type":"text/plain","size":1,"was_attributed_to":"did:key:eve"})");
  EXPECT_EQ(rest.status, 500u) << rest.body;
  EXPECT_EQ(rest.body, R"({"error":"processing_error","message":"store error: )" + exists + R"("})");
  EXPECT_EQ(memory.owner(), "did:key:bob");
}

}  // namespace access_rules
}  // namespace corvane::service::http::testing
