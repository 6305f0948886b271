// A session too long for one braid compresses into "Multiple": its braids
// and a summary over them. Over JSON-RPC the result is answered and nothing
// stored; over REST the braids are stored, the summary last, and the answer
// lists them.
#include "engine_fixture.hpp"

namespace corvane::service::http::testing {
namespace {

using MultipleCompression = EngineService;

// A chain of `n` committed vertices v0 <- v1 <- ...; the JSON-RPC shape
// carries a time and an activity type besides.
nlohmann::json chain(int n, bool jsonrpc_shape) {
  nlohmann::json vs = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    nlohmann::json v = {{"id", "v" + std::to_string(i)},
                        {"data_hash", "sha256:v" + std::to_string(i)},
                        {"mime_type", "text/plain"},
                        {"size", 3},
                        {"parents", i ? nlohmann::json::array({"v" + std::to_string(i - 1)}) : nlohmann::json::array()},
                        {"agent", "did:key:alice"},
                        {"committed", true}};
    if (jsonrpc_shape) {
      v["timestamp"] = 1000;
      v["activity_type"] = "Creation";
    }
    vs.push_back(std::move(v));
  }
  return vs;
}

std::string jsonrpc_session(int n) {
  return R"({"id":"s1","vertices":)" + chain(n, true).dump() +
         R"(,"started_at":1,"outcome":"Committed","compression_hint":"Auto","compute_units":0})";
}

std::string rest_session(int n) {
  return R"({"session_id":"s1","vertices":)" + chain(n, false).dump() + R"(,"outcome":"committed"})";
}

TEST_F(MultipleCompression, OverJsonRpcTheBraidsAndTheirSummaryAreAnsweredNotStored) {
  auto r = result("compression.compress_session", jsonrpc_session(1001));
  ASSERT_TRUE(r.contains("Multiple")) << r.dump().substr(0, 200);
  const auto& multiple = r["Multiple"];
  ASSERT_EQ(multiple["braids"].size(), 1u);
  const auto& braid = multiple["braids"][0];
  EXPECT_EQ(braid["data_hash"], "sha256:v1000");
  ASSERT_TRUE(multiple["summary"].is_object());
  EXPECT_NE(multiple["summary"]["@id"], braid["@id"]);
  // The summary derives from the braid it stands for.
  EXPECT_NE(multiple["summary"].dump().find(braid["@id"].get<std::string>()), std::string::npos);
  // Nothing stored.
  for (const auto& id : {braid["@id"], multiple["summary"]["@id"]}) {
    EXPECT_EQ(error("braid.get", nlohmann::json({{"id", id}}).dump())["code"], -32004);
  }
}

TEST_F(MultipleCompression, OverRestTheBraidsAreStoredAndListedWithTheirSummary) {
  Reply r = client.post_json("/api/v1/compress", rest_session(1001));
  ASSERT_EQ(r.status, 201u) << r.body.substr(0, 200);
  auto answer = parse_json(r.body);
  EXPECT_EQ(answer["result_type"], "multiple");
  EXPECT_TRUE(answer["discard_reason"].is_null());
  ASSERT_EQ(answer["braids"].size(), 1u);
  EXPECT_EQ(answer["braids"][0]["hash"], "sha256:v1000");
  EXPECT_EQ(answer["braids"][0]["size"], 3);
  ASSERT_TRUE(answer["summary"].is_object());
  std::vector<std::string> keys;
  for (auto it = answer["summary"].begin(); it != answer["summary"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "id", "size"}));
  // Both stored, readable by identifier.
  for (const auto& id : {answer["braids"][0]["id"], answer["summary"]["id"]}) {
    auto got = result("braid.get", nlohmann::json({{"id", id}}).dump());
    EXPECT_EQ(got["@id"], id);
  }
  // The member order of the answer's text.
  EXPECT_TRUE(r.body.starts_with(R"({"result_type":"multiple","discard_reason":null,"braids":[{"id":")")) << r.body;
}

}  // namespace
}  // namespace corvane::service::http::testing
