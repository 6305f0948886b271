// The self-description for peers and AI agents (capability document, tool
// list) and tool calls, over a real socket.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/state_over.hpp"
#include "corvane-service/jsonrpc/tools_methods.hpp"

namespace corvane::service::http::testing {
namespace {

using gate::EnforcementMode;
using nlohmann::json;

std::string golden(std::string_view name) {
  std::ifstream in(std::string(CORVANE_SERVICE_TEST_DIR) + "/golden/" + std::string(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string post(Client& c, std::string_view method, std::string_view params_member) {
  Reply r = c.post_json("/jsonrpc", R"({"jsonrpc":"2.0","method":")" + std::string(method) + "\"" +
                                        std::string(params_member) + R"(,"id":1})");
  EXPECT_EQ(r.status, 200u);
  return r.body;
}

// Peers parse the document: every byte of it is checked, and the same
// document answers under both names, in capitals, with any params.
TEST(CapabilityDocument, ByteForByte) {
  ServiceFixture fx(EnforcementMode::Enforced);  // public in every mode
  Client c = fx.server.client();
  const std::string expected = golden("capabilities_list.json");
  ASSERT_FALSE(expected.empty());
  for (const char* name : {"capabilities.list", "capability.list", "CAPABILITIES.LIST"}) {
    for (const char* params : {"", R"(,"params":null)", R"(,"params":[1])",
                               R"(,"params":{"_bearer_token":"x","_caller_did":"did:key:y","z":1})"}) {
      EXPECT_EQ(post(c, name, params) + "\n", expected) << name << params;
    }
  }
}

TEST(CapabilityDocument, TcpTransportFollowsTheFlagOfTheState) {
  app::AppState state = make_state(EnforcementMode::Permissive);
  state.tcp_enabled = true;
  TestServer server(create_router(state, {}));
  Client c = server.client();
  auto doc = rpc_call(c, "capabilities.list", "{}")["result"];
  EXPECT_EQ(doc["transport"], json({"http", "uds", "tcp"}));
  EXPECT_EQ(doc["qorth"]["required"], false);
}

TEST(ToolList, ByteForByte) {
  ServiceFixture fx;
  Client c = fx.server.client();
  EXPECT_EQ(post(c, "tools.list", R"(,"params":{"a":1})") + "\n", golden("tools_list.json"));
}

// Every schema property must be a member the method reads: an agent that
// follows a schema must not be refused for invalid params.
TEST(ToolList, ArgumentsThatFollowTheSchemasAreAccepted) {
  ServiceFixture fx;
  Client c = fx.server.client();
  ASSERT_TRUE(rpc_call(c, "braid.create", R"({"data_hash":"sha256:aa","mime_type":"text/plain","size":2})")
                  .contains("result"));
  auto query = rpc_call(c, "tools.call",
                        R"({"name":"braid.query","arguments":{"filter":{"attributed_to":"did:key:service",)"
                        R"("data_hash":"sha256:aa","mime_type":"text","tag":null,"limit":5,"offset":0},)"
                        R"("order":"OldestFirst"}})");
  ASSERT_TRUE(query.contains("result")) << query.dump();
  EXPECT_EQ(query["result"]["content"][0]["text"]["total_count"], 1) << query.dump();
  auto graph = rpc_call(c, "tools.call",
                        R"({"name":"provenance.graph","arguments":{"entity":{"data_hash":"sha256:aa"},"depth":3}})");
  // provenance.graph is bound by another change; until then it is a tool
  // that is not found, never a params refusal.
  if (graph.contains("error")) {
    EXPECT_NE(graph["error"]["code"], -32602) << graph.dump();
  }
}

TEST(ToolCall, WrapsResultsAsValuesAndPassesErrorsThrough) {
  ServiceFixture fx;
  Client c = fx.server.client();
  auto created = rpc_call(c, "braid.create", R"({"data_hash":"sha256:bb","mime_type":"text/plain","size":2})");
  const json braid = created["result"];
  const std::string id = braid["@id"];
  auto wrapped = [](json r) { return json({{"content", {{{"text", r}, {"type", "text"}}}}, {"isError", false}}); };

  // Capitals, aliases and methods that are not listed as tools all run.
  EXPECT_EQ(rpc_call(c, "tools.call", R"({"name":"BRAID.GET","arguments":{"id":")" + id + R"("}})")["result"],
            wrapped(braid));
  EXPECT_EQ(rpc_call(c, "tools.call", R"(["health"])")["result"]["content"][0]["text"]["status"], "healthy");
  EXPECT_EQ(rpc_call(c, "tools.call", R"({"name":"capabilities.list"})")["result"],
            wrapped(rpc_call(c, "capabilities.list", "{}")["result"]));
  EXPECT_EQ(rpc_call(c, "tools.call", R"({"name":"braid.delete","arguments":[")" + id + R"("]})")["result"],
            wrapped(true));

  const struct {
    std::string params;
    json error;
  } failures[] = {
      {R"({"name":"Braid.Nothing"})", {{"code", -32601}, {"message", "Tool not found: Braid.Nothing"}}},
      {R"({"name":" braid.get"})", {{"code", -32601}, {"message", "Tool not found:  braid.get"}}},
      {R"({"name":"braid.get"})",
       {{"code", -32602}, {"message", "Invalid params: invalid type: null, expected struct GetBraidParams"}}},
      {R"({"name":"braid.get","arguments":{"id":"urn:braid:gone"}})",
       {{"code", -32004}, {"message", "Braid not found: urn:braid:gone"}}},
      {"null", {{"code", -32602}, {"message", "Invalid params: invalid type: null, expected struct ToolCallParams"}}},
      {"[]", {{"code", -32602},
              {"message", "Invalid params: invalid length 0, expected struct ToolCallParams with 2 elements"}}},
      {R"(["a",1,2])", {{"code", -32602}, {"message", "Invalid params: invalid length 3, expected fewer elements in array"}}},
      {R"({"arguments":{}})", {{"code", -32602}, {"message", "Invalid params: missing field `name`"}}},
      {R"({"name":5})", {{"code", -32602}, {"message", "Invalid params: invalid type: integer `5`, expected a string"}}},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(rpc_call(c, "tools.call", f.params)["error"], f.error) << f.params;
  }
}

// A tool call may name "tools.call": each level wraps once more, an inner
// error passes through unchanged, and nesting is bounded instead of
// recursing as deep as the request goes.
TEST(ToolCall, NestedCallsWrapAgainAndAreBounded) {
  ServiceFixture fx;
  Client c = fx.server.client();
  auto nested = [](int levels, std::string inner) {
    for (int i = 0; i < levels; ++i) inner = R"({"name":"tools.call","arguments":)" + inner + "}";
    return inner;
  };
  json expected = {{"alive", true}};
  for (int levels = 0; levels < jsonrpc::kMaxToolCallNesting; ++levels) {
    expected = json({{"content", {{{"text", expected}, {"type", "text"}}}}, {"isError", false}});
    auto r = rpc_call(c, "tools.call", nested(levels, R"({"name":"health.liveness"})"));
    EXPECT_EQ(r["result"], expected) << levels;
  }
  EXPECT_EQ(rpc_call(c, "tools.call", nested(2, R"({"name":"nope"})"))["error"],
            json({{"code", -32601}, {"message", "Tool not found: nope"}}));
  auto too_deep = rpc_call(c, "tools.call", nested(jsonrpc::kMaxToolCallNesting, R"({"name":"health.liveness"})"));
  EXPECT_EQ(too_deep["error"],
            json({{"code", -32602}, {"message", "Invalid params: tools.call nested more than 8 deep"}}));
  auto far_too_deep = rpc_call(c, "tools.call", nested(30, R"({"name":"health.liveness"})"));
  EXPECT_EQ(far_too_deep["error"]["code"], -32602);
}

// The gate judges the request's own method; the method run sees only the
// credentials inside "arguments".
TEST(ToolCall, GateAndCredentials) {
  ServiceFixture fx(EnforcementMode::Enforced);
  Client c = fx.server.client();
  EXPECT_EQ(rpc_call(c, "tools.call", R"({"name":"tools.list"})")["error"]["code"], -32001);
  auto outer_token = rpc_call(c, "tools.call", R"({"name":"auth.check","_bearer_token":"alice-token"})");
  EXPECT_EQ(outer_token["result"]["content"][0]["text"]["authenticated"], false) << outer_token.dump();
  auto inner_token = rpc_call(
      c, "tools.call",
      R"({"name":"auth.check","_bearer_token":"alice-token","arguments":{"_bearer_token":"plain-token"}})");
  EXPECT_EQ(inner_token["result"]["content"][0]["text"]["authenticated"], true) << inner_token.dump();
}

}  // namespace
}  // namespace corvane::service::http::testing
