/*
 * Checks which tracing spans surround the gate's refusal warning for a JSON-RPC call, at debug and
 * at info level. Both tests start an enforcing service, open a Capture at one level, send a create
 * without a token and then read the span chain of the matching records. The Capture has to exist
 * before the request, since the checks look only at what it recorded.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/trace/capture.hpp"
#include "service_fixture.hpp"

namespace corvane::service::http::testing {
namespace {

using core::trace::Capture;
using core::trace::Level;

// The gate refuses an unauthenticated write; its warning is written during
// the JSON-RPC call and so inside the call's span.
Reply refused_create(Client& client) {
  return client.post_json(
      "/jsonrpc",
      R"({"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"sha256:00","mime_type":"a/b","size":1},"id":1})");
}

TEST(JsonRpcSpans, AtDebugTheCallNestsInTheRequestSpan) {
  ServiceFixture fx(gate::EnforcementMode::Enforced);
  auto client = fx.server.client();
  const Capture capture(Level::debug);
  // The refusal is a JSON-RPC error inside the body, so the HTTP status is still 200.
  ASSERT_EQ(refused_create(client).status, 200u);

  const auto refused = capture.matching("REJECTED");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].chain(), "request:handle_jsonrpc");
  const auto* request = refused[0].span("request");
  EXPECT_EQ(request->level, Level::debug);
  EXPECT_EQ(request->field("method"), "POST");
  EXPECT_EQ(request->field("uri"), "/jsonrpc");
  EXPECT_EQ(request->field("version"), "HTTP/1.1");
  const auto* call = refused[0].span("handle_jsonrpc");
  EXPECT_EQ(call->level, Level::info);
  EXPECT_EQ(call->target, "corvane_service::handlers::jsonrpc");
  EXPECT_TRUE(call->fields.empty());

  for (const char* event : {"started processing request", "finished processing request"}) {
    const auto found = capture.matching(event);
    ASSERT_EQ(found.size(), 1u) << event;
    EXPECT_EQ(found[0].chain(), "request") << event;
    // Equal ids tie both events to the very span that held the refusal, not to another one of the
    // same name.
    EXPECT_EQ(found[0].spans[0].id, request->id) << event;
  }
}

TEST(JsonRpcSpans, AtInfoOnlyTheCallSpanIsMadeAndRoutesWithoutACallHaveNone) {
  ServiceFixture fx(gate::EnforcementMode::Enforced);
  auto client = fx.server.client();
  const Capture capture(Level::info);
  ASSERT_EQ(refused_create(client).status, 200u);
  ASSERT_EQ(refused_create(client).status, 200u);
  const auto refused = capture.matching("REJECTED");
  ASSERT_EQ(refused.size(), 2u);
  // The request span has debug level and is not made here, so the call's span is now the
  // outermost, at index 0.
  EXPECT_EQ(refused[0].chain(), "handle_jsonrpc");
  EXPECT_EQ(refused[1].chain(), "handle_jsonrpc");
  EXPECT_NE(refused[0].spans[0].id, refused[1].spans[0].id);  // one span per call

  // A REST write refused by the gate is no JSON-RPC call.
  ASSERT_EQ(client.request("GET", "/api/v1/braids").status, 401u);
  // Records other than the two refusals, including whatever the GET caused, must lie outside any
  // span.
  for (const auto& r : capture.records()) {
    if (r.message.find("REJECTED") == std::string::npos) {
      EXPECT_EQ(r.chain(), "") << r.message;
    }
  }
}

}  // namespace
}  // namespace corvane::service::http::testing
