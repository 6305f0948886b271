// The typed compress_session operation over a real connection: a recorded
// session travels in its compact form, the answer carries the compression
// result, and nothing is stored.

#include <gtest/gtest.h>

#include "corvane-core/encoding/api.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::rpc {
namespace {

using service::testing::memory_state;
using service::testing::RpcHarness;
using service::testing::run_sync;

// Builds a vertex whose hash follows from its id, so a test can predict it: vertex("b", {"a"})
// carries "sha256:b", the hash expected of the braid further down.
compression::SessionVertex vertex(std::string id, std::vector<std::string> parents, bool committed = true) {
  compression::SessionVertex v;
  // Must come before the next line, which moves the id away.
  v.data_hash = core::types::ContentHash("sha256:" + id);
  v.id = std::move(id);
  v.mime_type = "text/plain";
  v.size = 10;
  v.parents = std::move(parents);
  v.timestamp = core::types::Timestamp(2000);
  v.agent = core::agents::Did("did:key:alice");
  v.committed = committed;
  return v;
}

// Takes the vertices by value and moves each into the session in list order, so the last one
// listed is the last one added.
Session session_of(std::vector<compression::SessionVertex> vertices,
                   compression::SessionOutcome outcome = compression::SessionOutcome::Committed) {
  Session s;
  s.id = "s1";
  s.started_at = core::types::Timestamp(1000);
  s.outcome = outcome;
  for (auto& v : vertices) s.add_vertex(std::move(v));
  return s;
}

std::uint64_t stored(const RpcHarness& h) { return h.state().store->store()->count({}).value(); }

// Takes the session by value because the request owns it. A missing typed answer is recorded as a
// failure and returned as an error, so the caller's ASSERT_TRUE ends the test.
Outcome<CompressionResult> compress(rpc::RpcClient& client, Session session) {
  const CorvaneRpcRequest request{request::CompressSession{std::move(session)}};
  auto answer = client.call(request);
  EXPECT_TRUE(answer) << answer.error();
  const auto* response = std::get_if<CorvaneRpcResponse>(&answer->body);
  if (!response) {
    ADD_FAILURE() << "no typed answer";
    return tl::unexpected(RpcError::internal("no answer"));
  }
  return response->get<11>();
}

TEST(RpcCompressSession, AnswersTheResultAndStoresNothing) {
  RpcHarness h(memory_state());
  ASSERT_TRUE(h.bound());
  auto client = h.connect();
  // Compared with the count after all four calls, so the check does not depend on the store
  // starting empty.
  const auto before = stored(h);

  // A committed chain: one braid of the whole session, carrying its last
  // committed vertex.
  auto single = compress(client, session_of({vertex("a", {}), vertex("b", {"a"})}));
  ASSERT_TRUE(single) << single.error().message;
  const auto* braid = std::get_if<CompressionResult::Single>(&single->value);
  ASSERT_NE(braid, nullptr);
  EXPECT_EQ(braid->braid.was_attributed_to, core::agents::Did("did:key:alice"));
  EXPECT_EQ(braid->braid.data_hash, core::types::ContentHash("sha256:b"));
  EXPECT_EQ(core::encoding::to_compact(*single).size(), core::encoding::compact_size(*single));

  // Sessions that are discarded answer why, on the same connection.
  struct Case {
    std::string label;
    Session session;
    std::string json;
  };
  // Each case gives one reason to discard: the rolled back session has a committed vertex, and the
  // other two keep the default Committed outcome, one with no vertices and one whose only vertex
  // is uncommitted.
  const Case discarded[] = {
      {"rolled back", session_of({vertex("a", {})}, compression::SessionOutcome::Rollback),
       R"({"None":{"reason":"Rollback"}})"},
      {"empty", session_of({}), R"({"None":{"reason":"EmptySession"}})"},
      {"nothing committed", session_of({vertex("a", {}, false)}), R"({"None":{"reason":"ExploratoryOnly"}})"},
  };
  for (const auto& c : discarded) {
    SCOPED_TRACE(c.label);
    auto r = compress(client, c.session);
    // A discarded session is still a successful answer: the reason travels in the result's None
    // form, not as an RpcError.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(core::encoding::to_json_text(*r), c.json);
  }
  EXPECT_EQ(stored(h), before);
  // The connection goes on serving.
  EXPECT_TRUE(client.call(CorvaneRpcRequest{request::HealthLiveness{}}));
}

}  // namespace
}  // namespace corvane::service::rpc
