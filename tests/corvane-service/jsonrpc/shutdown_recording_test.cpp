// A call that stores several braids, when the service begins to stop while
// it runs: it stops between two braids, and its answer says what it stored.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/compress_session.hpp"
#include "../http/state_over.hpp"
#include "../rpc_harness.hpp"

namespace corvane::service::http::testing {
namespace {

using nlohmann::json;
using service::testing::run_sync;

// When the shutdown begins: before the call, or once its first braid is
// stored.
struct Moment {
  const char* what;
  std::size_t stored;  // braids stored before it
};
constexpr Moment kMoments[] = {{"before the call", 0}, {"after the first braid", 1}};

// Begins the shutdown of `fx`'s state at `moment`.
void begin_shutdown(SwitchFixture& fx, const Moment& moment) {
  if (moment.stored == 0) {
    fx.state.shutdown.fire();
  } else {
    fx.backend.store->after_put = [watch = fx.state.shutdown]() mutable { watch.fire(); };
  }
}

// A recording stored every braid of its call, whatever happened meanwhile,
// so a recording of thousands of contributions kept the process running
// long after the shutdown began. It now stops before its next braid. Its
// error names the braids it stored when it stored any; when it stored none
// it says so, with no list.
TEST(ShutdownBetweenBraids, ARecordingStopsAndNamesWhatItStored) {
  const struct {
    const char* method;
    std::string params;
    std::string first;  // the first braid's identifier
  } calls[] = {
      {"contribution.record_session",
       R"({"session_id":"s1","source_ambrel":"svc","contributions":[)"
       R"({"agent":"did:key:ann","role":"Creator","content_hash":"h:1"},)"
       R"({"agent":"did:key:ann","role":"Creator","content_hash":"h:2"},)"
       R"({"agent":"did:key:ann","role":"Creator","content_hash":"h:3"}]})",
       "urn:braid:h:1"},
      {"contribution.record_dehydration",
       R"({"source_ambrel":"m","session_id":"s","merkle_root":"r","vertex_count":3,"agents":["did:key:a"],)"
       R"("operations":[{"op_type":"w","content_hash":"op:1","agent":"did:key:a","timestamp":1},)"
       R"({"op_type":"w","content_hash":"op:2","agent":"did:key:a","timestamp":2},)"
       R"({"op_type":"w","content_hash":"op:3","agent":"did:key:a","timestamp":3}]})",
       "urn:braid:op:1"},
      {"contribution.record_provenance",
       R"({"source_ambrel":"svc","agent_count":1,"vertices":[{"session_id":"r1"},{"session_id":"r2"},)"
       R"({"session_id":"r3"}]})",
       "urn:braid:provenance:svc:r1"},
      {"pipeline.attribute",
       R"({"session_id":"p","agent_did":"did:key:pipe","agent_summaries":[{"agent_did":"a"},{"agent_did":"b"},)"
       R"({"agent_did":"c"}]})",
       "urn:braid:pipeline:p:a"},
  };
  for (const auto& call : calls) {
    for (const auto& moment : kMoments) {
      SCOPED_TRACE(std::string(call.method) + ", " + moment.what);
      SwitchFixture fx;
      fx.backend.store->replace_on_put = true;
      Client client = fx.server.client();
      begin_shutdown(fx, moment);
      const json answer = rpc_call(client, call.method, call.params);
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      const json& error = answer["error"];
      EXPECT_EQ(error["code"], -32603) << error.dump();
      EXPECT_EQ(run_sync(fx.state.store->stored_count()).value(), moment.stored);
      if (moment.stored == 0) {
        EXPECT_EQ(error["message"], "the server is shutting down: nothing was stored");
        EXPECT_FALSE(error["data"].contains("stored_braid_ids")) << error.dump();
      } else {
        EXPECT_EQ(error["message"], "the server is shutting down: 1 of the 3 braids were stored, the rest were not");
        EXPECT_EQ(error["data"]["stored_braid_ids"], json::array({call.first})) << error.dump();
      }
    }
  }
}


// The same for POST /compress: 503, and the braids stored when there are
// any.
TEST(ShutdownBetweenBraids, ACompressionStopsAndNamesWhatItStored) {
  for (const auto& moment : kMoments) {
    SCOPED_TRACE(moment.what);
    SwitchFixture fx;
    fx.backend.store->replace_on_put = true;
    Client client = fx.server.client();
    begin_shutdown(fx, moment);
    const Reply reply = client.post_json("/api/v1/compress", compress_session_body("s"));
    EXPECT_EQ(reply.status, 503u) << reply.body;
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["error"], "service_unavailable");
    ASSERT_EQ(run_sync(fx.state.store->stored_count()).value(), moment.stored);
    if (moment.stored == 0) {
      EXPECT_EQ(body["message"], "the server is shutting down: nothing was stored");
      EXPECT_FALSE(body.contains("stored_braid_ids")) << reply.body;
    } else {
      EXPECT_EQ(body["message"], "the server is shutting down: 1 of the 2 braids were stored, the rest were not");
      ASSERT_EQ(body["stored_braid_ids"].size(), 1u) << reply.body;
      const std::string id = body["stored_braid_ids"][0];
      EXPECT_TRUE(run_sync(fx.state.store->get(core::types::BraidId(id), core::memory::unlimited())).value());
    }
  }
}

}  // namespace
}  // namespace corvane::service::http::testing
