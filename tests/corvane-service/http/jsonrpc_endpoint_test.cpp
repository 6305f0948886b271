#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/http/extract.hpp"
#include "corvane-service/jsonrpc/dispatcher.hpp"
#include "service_fixture.hpp"
#include "state_over.hpp"

namespace corvane::service::http::testing {
namespace {

using gate::EnforcementMode;

nlohmann::json parse(std::string_view text) { return core::encoding::parse_json(text).value(); }

// A batch of `calls` braid.create calls, with ids 0 to calls-1, for braids
// over the hashes `prefix`0, `prefix`1, ...
std::string create_batch(std::string_view prefix, int calls) {
  std::string batch = "[";
  for (int i = 0; i < calls; ++i) {
    if (i) batch += ',';
    batch += R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":")" + std::string(prefix) +
             std::to_string(i) + R"(","mime_type":"t","size":1},"id":)" + std::to_string(i) + "}";
  }
  batch += "]";
  return batch;
}

class JsonRpcEndpoint : public ::testing::Test {
 protected:
  Reply call(std::string body) { return client.post_json("/jsonrpc", std::move(body)); }
  // One request; the answer's JSON value.
  nlohmann::json rpc(std::string_view method, std::string params, std::string id = "1") {
    Reply r = call(R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + params +
                   R"(,"id":)" + id + "}");
    EXPECT_EQ(r.status, 200u);
    return parse(r.body);
  }
  void create(std::string_view hash, std::string_view extra = "") {
    auto r = rpc("braid.create", R"({"data_hash":")" + std::string(hash) +
                                     R"(","mime_type":"text/plain","size":5)" + std::string(extra) + "}");
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }

  // Sends create_batch(prefix, calls) as one POST over `c`, reading nothing.
  static void post_batch(Client& c, std::string_view prefix, int calls) {
    const std::string batch = create_batch(prefix, calls);
    c.send_raw("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(batch.size()) + "\r\n\r\n" + batch);
  }

  ServiceFixture fx;
  Client client = fx.server.client();
};

TEST_F(JsonRpcEndpoint, EnvelopeAnswersAndIds) {
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","params":{}})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: missing field `method`"},"id":null})"},
      {R"({"jsonrpc":"2.0","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: missing field `method`"},"id":null})"},
      {"5",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid type: integer `5`, expected struct JsonRpcRequest"},"id":null})"},
      {R"({"jsonrpc":"2.00","method":"braid.get","id":"a"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON-RPC version, expected \"2.0\""},"id":"a"})"},
      {R"({"jsonrpc":"2.0","method":"Foo.Bar","id":{"z":1,"a":[true]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Foo.Bar"},"id":{"a":[true],"z":1}})"},
      {R"({"jsonrpc":"2.0","method":"braid.get","id":null})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: invalid type: null, expected struct GetBraidParams"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"BRAID.GET","params":["urn:braid:none"],"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32004,"message":"Braid not found: urn:braid:none"},"id":3})"},
      {R"([])", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"},"id":null})"},
      {R"([{"jsonrpc":"2.0","method":"x"},["2.0","braid.get",["urn:braid:q"]]])",
       R"([{"jsonrpc":"2.0","error":{"code":-32004,"message":"Braid not found: urn:braid:q"},"id":null}])"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.body);
    EXPECT_EQ(r.status, 200u) << c.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

TEST_F(JsonRpcEndpoint, NotificationsAreNotAnswered) {
  for (std::string body : {
           R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"n","mime_type":"t","size":1}})",
           R"({"jsonrpc":"1.0","method":"braid.get"})",
           R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])",
       }) {
    Reply r = call(body);
    EXPECT_EQ(r.status, 204u) << body;
    EXPECT_TRUE(r.body.empty());
  }
  // The notification ran nothing: no braid was made.
  EXPECT_EQ(rpc("braid.get", R"({"id":"urn:braid:n"})")["error"]["code"], -32004);
}

TEST_F(JsonRpcEndpoint, BatchesAnswerInOrderAndSurviveFailures) {
  Reply r = call(R"([{"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"b1","mime_type":"t","size":1},"id":1},
      {"jsonrpc":"2.0","method":"braid.get","params":{},"id":2},
      {"jsonrpc":"2.0","method":"braid.get","params":{"id":"urn:braid:b1"},"id":3}])");
  ASSERT_EQ(r.status, 200u);
  auto a = parse(r.body);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["result"]["@id"], "urn:braid:b1");
  EXPECT_EQ(a[1]["error"]["message"], "Invalid params: missing field `id`");
  EXPECT_EQ(a[2]["result"]["data_hash"], "b1");

  // Ten thousand calls in one batch.
  std::string big = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i) big += ',';
    big += R"({"jsonrpc":"2.0","method":"braid.get","params":["urn:braid:b1"],"id":)" + std::to_string(i) + "}";
  }
  big += "]";
  Reply many = call(big);
  ASSERT_EQ(many.status, 200u);
  auto m = parse(many.body);
  ASSERT_EQ(m.size(), 10000u);
  EXPECT_EQ(m[0]["result"]["@id"], "urn:braid:b1");
  EXPECT_EQ(m[9999]["id"], 9999);
  // Their answers pass the batch's answer limit: the last ones were not run.
  EXPECT_EQ(m[9999]["error"]["message"], jsonrpc::kBatchLimitMessage);
}

// A small batch could build an answer of hundreds of megabytes; once the
// answers pass the limit the remaining elements are answered with an error
// and not run.
TEST_F(JsonRpcEndpoint, ABatchPastItsAnswerLimitAnswersTheRestWithoutRunningThem) {
  // About 10 KB per answer: the limit is passed well before the end.
  constexpr int kCalls = 1200;
  std::string batch = "[";
  for (int i = 0; i < kCalls; ++i) {
    batch += R"({"jsonrpc":"2.0","method":"capabilities.list","id":)" + std::to_string(i) + "},";
  }
  batch += R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"late-note","mime_type":"t","size":1}},)";
  batch += R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"late","mime_type":"t","size":1},"id":"last"}])";
  Reply r = call(batch);
  ASSERT_EQ(r.status, 200u);
  auto a = parse(r.body);
  ASSERT_EQ(a.size(), static_cast<std::size_t>(kCalls + 1));  // the notification has no answer
  std::size_t ran = 0;
  while (ran < a.size() && a[ran].contains("result")) ++ran;
  ASSERT_GT(ran, 0u);
  ASSERT_LT(ran, static_cast<std::size_t>(kCalls));
  // The answers written before the cut add up to the limit.
  const std::size_t one = a[0].dump().size();
  EXPECT_GE(ran * one, jsonrpc::kBatchAnswerLimit);
  EXPECT_LT((ran - 1) * one, jsonrpc::kBatchAnswerLimit);
  for (std::size_t i = ran; i < a.size(); ++i) {
    ASSERT_EQ(a[i]["error"]["code"], -32603) << i;
    EXPECT_EQ(a[i]["error"]["message"], jsonrpc::kBatchLimitMessage) << i;
  }
  EXPECT_EQ(a[ran]["id"], ran);
  EXPECT_EQ(a[kCalls]["id"], "last");
  // Neither braid.create after the cut ran.
  for (const char* id : {"urn:braid:late", "urn:braid:late-note"}) {
    EXPECT_EQ(rpc("braid.get", R"({"id":")" + std::string(id) + R"("})")["error"]["code"], -32004) << id;
  }
}

// A batch went on running after its client had disconnected (reset the
// connection); the rest of it is now dropped. The client goes while the
// batch's first element is held in the store, so the body has been read and
// the batch is under way: a reset that came before the body was read would
// stop the batch without the check.
TEST_F(JsonRpcEndpoint, ABatchStopsWhenItsClientHasGone) {
  constexpr int kCalls = 20;
  SwitchFixture held;
  SwitchStore& store = *held.backend.store;
  {
    std::unique_lock hold_puts(store.put_mutex);
    Client gone = held.server.client();
    post_batch(gone, "gone-", kCalls);
    for (int i = 0; i < 6000 && store.puts_begun == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(store.puts_begun, 1);
    gone.reset();
  }
  // Shutting down waits for the connection's request to finish: the batch
  // has ended, stopped or run to its end.
  held.server.shutdown();
  EXPECT_EQ(store.puts_begun, 1);
  const auto first = store.inner.exists(core::types::BraidId(std::string("urn:braid:gone-0")));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);  // the element under way when the client went
  const auto second = store.inner.exists(core::types::BraidId(std::string("urn:braid:gone-1")));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

// A client that closed its sending side after its batch (as one-shot
// command-line tools do) was taken for gone: the batch was answered 204 and
// nothing in it ran. It is still there, and every element runs and is
// answered.
TEST_F(JsonRpcEndpoint, ABatchFromAClientThatOnlyStoppedSendingIsRunAndAnswered) {
  constexpr int kCalls = 20;
  Client half = fx.server.client();
  post_batch(half, "half-", kCalls);
  half.shutdown_send();
  const Reply r = half.read_reply();
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto answers = parse(r.body);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i]["id"], i);
    EXPECT_TRUE(answers[i].contains("result")) << answers[i].dump();
    EXPECT_TRUE(rpc("braid.get", R"({"id":"urn:braid:half-)" + std::to_string(i) + R"("})").contains("result")) << i;
  }
  EXPECT_TRUE(half.closed_by_server());
}

TEST_F(JsonRpcEndpoint, HttpLayerRefusals) {
  Reply r = client.request("POST", "/jsonrpc", "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 415u);
  EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");

  r = client.request("POST", "/jsonrpc", R"({"jsonrpc":"2.0","method":"x","id":1})",
                     {{"Content-Type", "application/vnd.x+json; charset=utf-8"}});
  EXPECT_EQ(r.status, 200u);

  r = call("{\"jsonrpc\":\n \"2.0\",]");
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(r.body.starts_with("Failed to parse the request body as JSON: ")) << r.body;
  EXPECT_NE(r.body.find(" at line 2 column "), std::string::npos) << r.body;

  // Exactly the limit is read; one byte more is refused and the connection
  // closed.
  std::string at_limit = R"({"jsonrpc":"2.0","method":"x","id":1,"pad":")";
  at_limit += std::string(kBodyLimit - at_limit.size() - 2, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), kBodyLimit);
  EXPECT_EQ(call(at_limit).status, 200u);
  Client other = fx.server.client();
  r = other.post_json("/jsonrpc", at_limit + " ");
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(other.closed_by_server());
}

TEST_F(JsonRpcEndpoint, BraidCreateAnswersTheStoredBraid) {
  auto r = rpc("braid.create", R"({"data_hash":"plain","mime_type":"text/plain","size":0,"_bearer_token":"x",
      "_caller_did":"did:key:mallory","source_gate":"gate-7","witness":{"agent":"did:key:w","kind":"signature",
      "evidence":"ev","witnessed_at":1,"encoding":"base64","algorithm":"ed25519","tier":"local","context":null}})");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const auto& b = r["result"];
  EXPECT_EQ(b["@id"], "urn:braid:plain");
  EXPECT_EQ(b["was_attributed_to"], kServiceAgent);
  EXPECT_EQ(b["tsmk"]["source_gate"], "gate-7");
  EXPECT_EQ(b["witness"]["kind"], "signature");
  EXPECT_EQ(b["metadata"]["tags"], nlohmann::json::array());
  EXPECT_EQ(r.dump().find("mallory"), std::string::npos);
  // Objects of the result come out with their keys sorted.
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto again = rpc("braid.create", R"({"data_hash":"plain","mime_type":"text/plain","size":0})");
  EXPECT_EQ(again["error"].dump(),
            R"({"code":-32603,"data":{"source_detail":"Braid already exists: urn:braid:plain"},"message":"Braid already exists: urn:braid:plain"})");

  auto bad = rpc("braid.create", R"({"data_hash":"x"})");
  EXPECT_EQ(bad["error"]["message"], "Invalid params: missing field `mime_type`");
}

TEST_F(JsonRpcEndpoint, QueryAndDelete) {
  create("q1");
  create("q2");
  auto page = rpc("braid.query", R"({"filter":{"limit":1},"order":"OldestFirst"})");
  ASSERT_TRUE(page.contains("result")) << page.dump();
  EXPECT_EQ(page["result"]["total_count"], 2);
  EXPECT_EQ(page["result"]["has_more"], true);
  EXPECT_EQ(page["result"]["braids"][0]["@id"], "urn:braid:q1");

  EXPECT_EQ(rpc("braid.delete", R"({"id":"urn:braid:q1"})")["result"], true);
  EXPECT_EQ(rpc("braid.delete", R"({"id":"urn:braid:q1"})")["result"], false);
  EXPECT_EQ(rpc("braid.get", R"({"id":"urn:braid:q1"})")["error"]["code"], -32004);
  EXPECT_EQ(rpc("braid.get_by_hash", R"({"hash":"q1"})")["error"]["message"], "No braid with hash: q1");
  EXPECT_EQ(rpc("braid.get_by_hash", R"({"hash":"q2"})")["result"]["@id"], "urn:braid:q2");
}

// Privacy terms hold on every read path; credentials count only when the
// token file vouches for them.
TEST_F(JsonRpcEndpoint, PrivacyOnEveryRead) {
  create("pub");
  create("auth", R"(,"privacy":{"visibility":"authenticated"})");
  create("priv", R"(,"metadata":{"privacy":{"visibility":"private","granted_access":["did:key:alice"]}})");
  create("mine", R"(,"privacy":{"visibility":"private"})");

  const std::string alice = R"(,"_bearer_token":"alice-token","_caller_did":"did:key:alice")";
  const std::string claim_only = R"(,"_caller_did":"did:key:alice")";
  const std::string wrong_token = R"(,"_bearer_token":"nope","_caller_did":"did:key:alice")";
  const std::string plain = R"(,"_bearer_token":"plain-token")";
  const std::string numeric = R"(,"_bearer_token":42)";

  const std::string denied = "Access denied to private braid";
  const std::string auth_required = "Authentication required to access this braid";
  const struct {
    std::string id;
    std::string creds;
    std::string refusal;  // empty: answered
  } cases[] = {
      {"pub", "", ""},
      {"auth", "", auth_required},
      {"auth", numeric, auth_required},
      {"auth", wrong_token, auth_required},
      {"auth", plain, ""},
      {"priv", "", denied},
      {"priv", claim_only, denied},
      {"priv", wrong_token, denied},
      {"priv", plain, denied},
      {"priv", alice, ""},
      {"priv", R"(,"_bearer_token":"alice-token","_caller_did":"did:key:ALICE")", denied},
      {"priv", R"(,"_bearer_token":"alice-token")", ""},
      {"mine", alice, denied},
  };
  for (const auto& c : cases) {
    for (auto [method, params] : {std::pair{"braid.get", R"({"id":"urn:braid:)" + c.id + "\"" + c.creds + "}"},
                                  std::pair{"braid.get_by_hash", R"({"hash":")" + c.id + "\"" + c.creds + "}"}}) {
      auto r = rpc(method, params);
      if (c.refusal.empty()) {
        EXPECT_EQ(r["result"]["@id"], "urn:braid:" + c.id) << method << params;
      } else {
        EXPECT_EQ(r["error"]["code"], -32001) << method << params;
        EXPECT_EQ(r["error"]["message"], c.refusal) << method << params;
        EXPECT_FALSE(r["error"].contains("data"));
      }
    }
  }
  // The positional form carries no credentials.
  EXPECT_EQ(rpc("braid.get", R"(["urn:braid:auth"])")["error"]["message"], auth_required);

  // Lists leave unreadable braids out but keep the store's total.
  auto anon = rpc("braid.query", R"({"filter":{}})")["result"];
  EXPECT_EQ(anon["total_count"], 4);
  ASSERT_EQ(anon["braids"].size(), 1u);
  EXPECT_EQ(anon["braids"][0]["@id"], "urn:braid:pub");
  auto as_alice = rpc("braid.query", R"({"filter":{})" + alice + "}")["result"];
  EXPECT_EQ(as_alice["braids"].size(), 3u);
}

TEST(JsonRpcGate, EnforcedGateRunsBeforeLookup) {
  ServiceFixture fx(EnforcementMode::Enforced);
  Client client = fx.server.client();
  Reply r = client.post_json("/jsonrpc", R"({"jsonrpc":"2.0","method":"Foo.Bar","id":1})");
  EXPECT_EQ(r.body,
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"permission denied: method 'foo.bar' requires a capability token"},"id":1})");
  r = client.post_json("/jsonrpc",
                       R"({"jsonrpc":"2.0","method":"attribution.braid","params":{"data_hash":"g","mime_type":"t","size":1},"id":2})");
  EXPECT_NE(r.body.find("'braid.create'"), std::string::npos) << r.body;
  r = client.post_json(
      "/jsonrpc",
      R"({"jsonrpc":"2.0","method":"attribution.braid","params":{"data_hash":"g","mime_type":"t","size":1,"_bearer_token":"plain-token"},"id":3})");
  EXPECT_NE(r.body.find(R"("result":{"@context")"), std::string::npos) << r.body;
  r = client.post_json("/jsonrpc", R"({"jsonrpc":"2.0","method":"Foo.Bar","params":{"_bearer_token":"plain-token"},"id":4})");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Foo.Bar"},"id":4})");
}

}  // namespace
}  // namespace corvane::service::http::testing
