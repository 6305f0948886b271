// Work that other services report, kept as braids: the recording methods
// over a real socket, with the in-memory store (refuses an identifier it
// holds) and with a store that replaces like the persistent one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/state_over.hpp"
#include "corvane-core/hash/sha256.hpp"

namespace corvane::service::http::testing {
namespace {

using nlohmann::json;

std::string hex_sha256(const std::string& bytes) { return core::hash::sha256(bytes).str().substr(7); }

// Runs against the store that refuses an identifier it already holds. GoogleTest builds a new
// fixture for each test, so tests can reuse identifiers without meeting each other's braids.
class Recording : public ::testing::Test {
 protected:
  json call(std::string_view method, std::string_view params) { return rpc_call(client, method, params); }
  // A failed lookup is recorded but does not stop the test; the caller then gets a null, and its
  // own checks on the members fail as well. The identifier is pasted into the JSON unescaped, so
  // it must hold no quotes or backslashes.
  json braid(const std::string& id) {
    auto r = call("braid.get", R"({"id":")" + id + R"("})");
    EXPECT_TRUE(r.contains("result")) << id << " " << r.dump();
    return r["result"];
  }
  // Any error answer counts as not stored, whatever its code.
  bool stored(const std::string& id) { return call("braid.get", R"({"id":")" + id + R"("})").contains("result"); }

  // Must stay ahead of the client, which is made from its server and has to be destroyed first.
  ServiceFixture fx;
  Client client = fx.server.client();
};

// The same calls against a store where a second put of an identifier overwrites the first, so
// repeats that Recording sees refused succeed here.
class ReplacingRecording : public ::testing::Test {
 protected:
  // Set in the constructor, so it holds before the test body makes its first call.
  ReplacingRecording() { fx.backend.store->replace_on_put = true; }
  json call(std::string_view method, std::string_view params) { return rpc_call(client, method, params); }

  SwitchFixture fx;
  Client client = fx.server.client();
};

// Gives no MIME type, so that the default shows in the answer, and carries a token that recording
// must tolerate.
constexpr std::string_view kContribution =
    R"({"agent":"did:key:ann","role":"Creator","content_hash":"sha256:c1","size":4,"_bearer_token":"zz"})";

// Both method names write to one store: what contribution.record stored is refused as a duplicate
// under attribution.add_contribution.
TEST_F(Recording, OneContributionUnderItsNameAndItsAlias) {
  auto r = call("contribution.record", kContribution);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["@id"], "urn:braid:sha256:c1");
  EXPECT_EQ(r["result"]["was_attributed_to"], "did:key:ann");
  EXPECT_EQ(r["result"]["mime_type"], "application/octet-stream");
  // The recording call answers with the same document braid.get later returns.
  EXPECT_EQ(braid("urn:braid:sha256:c1"), r["result"]);

  auto again = call("attribution.add_contribution", kContribution);
  EXPECT_EQ(again["error"]["code"], -32603);
  EXPECT_EQ(again["error"]["message"], "Braid already exists: urn:braid:sha256:c1");
  auto other = call("attribution.add_contribution",
                    R"({"agent":"did:key:bob","role":"Contributor","content_hash":"sha256:c2"})");
  EXPECT_EQ(other["result"]["was_attributed_to"], "did:key:bob") << other.dump();
  // The content hash is required, as the braid's identifier is made from it.
  EXPECT_EQ(call("contribution.record", R"({"agent":"did:key:x","role":"Creator"})")["error"],
            json({{"code", -32602}, {"message", "Invalid params: missing field `content_hash`"}}));
}

TEST_F(ReplacingRecording, TheSameContributionTwiceReplaces) {
  EXPECT_TRUE(call("contribution.record", kContribution).contains("result"));
  EXPECT_TRUE(call("contribution.record", kContribution).contains("result"));
}

// Builds the params of a session from content hashes separated by commas, not from JSON: "h:3,h:1"
// gives two contributions in that order, and an empty text gives none.
std::string session(std::string_view hashes_json) {
  std::string contributions;
  for (std::string_view rest = hashes_json; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view hash = rest.substr(0, comma);
    if (!contributions.empty()) contributions += ",";
    contributions += R"({"agent":"did:key:ann","role":"Creator","content_hash":")" + std::string(hash) + R"("})";
    // Without a further comma the rest becomes empty, which ends the loop after the last hash.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return R"({"session_id":"s1","source_ambrel":"svc","contributions":[)" + contributions + "]}";
}

TEST_F(Recording, SessionsInOrderAndTheirFailures) {
  // A session without contributions is a success that stores nothing.
  EXPECT_EQ(call("contribution.record_session", session(""))["result"],
            json({{"braid_ids", json::array()}, {"braids_created", 0}, {"session_id", "s1"}}));
  // The hashes are out of order on purpose: the identifiers must come back in the order of the
  // call, not sorted.
  EXPECT_EQ(call("contribution.record_session", session("h:3,h:1,h:2"))["result"],
            json({{"braid_ids", {"urn:braid:h:3", "urn:braid:h:1", "urn:braid:h:2"}},
                  {"braids_created", 3},
                  {"session_id", "s1"}}));

  // The second contribution repeats the first: the call stops there, keeps
  // what it stored and says so.
  auto failed = call("contribution.record_session", session("d:1,d:1,d:2"));
  EXPECT_EQ(failed["error"], json({{"code", -32603},
                                   {"message", "Braid already exists: urn:braid:d:1"},
                                   {"data",
                                    {{"source_detail", "Braid already exists: urn:braid:d:1"},
                                     {"stored_braid_ids", {"urn:braid:d:1"}}}}}));
  EXPECT_TRUE(stored("urn:braid:d:1"));
  // d:2 would have been accepted on its own; it is absent because the call ended at the repeated
  // d:1.
  EXPECT_FALSE(stored("urn:braid:d:2"));

  EXPECT_EQ(call("contribution.record_session", R"({"source_ambrel":"svc","contributions":[]})")["error"],
            json({{"code", -32602}, {"message", "Invalid params: missing field `session_id`"}}));
}

TEST_F(ReplacingRecording, ASessionRepeatingAnIdentifierNamesItTwice) {
  // The count is of contributions recorded, not of distinct braids: three are reported though d:1
  // was written twice and only two identifiers exist.
  EXPECT_EQ(call("contribution.record_session", session("d:1,d:1,d:2"))["result"],
            json({{"braid_ids", {"urn:braid:d:1", "urn:braid:d:1", "urn:braid:d:2"}},
                  {"braids_created", 3},
                  {"session_id", "s1"}}));
}

TEST_F(ReplacingRecording, AStoreFailingHalfwayReportsWhatWasStored) {
  // The first put succeeds and the second fails, so the braid of summary "a" is kept and named in
  // the error while "b" is lost.
  fx.backend.store->puts_before_failure = 1;
  auto r = call("pipeline.attribute",
                R"({"session_id":"p","agent_did":"did:key:pipe","agent_summaries":[{"agent_did":"a"},{"agent_did":"b"}]})");
  EXPECT_EQ(r["error"], json({{"code", -32603},
                              {"message", "Internal error: disk full"},
                              {"data",
                               {{"source_detail", "Internal error: disk full"},
                                {"stored_braid_ids", {"urn:braid:pipeline:p:a"}}}}}));
}

// An unfinished JSON object that ends in a comma: the user must append "operations" and the
// closing brace.
constexpr std::string_view kSummary = R"({"source_ambrel":"morvish","session_id":"sess","merkle_root":"sha256:root",)"
                                      R"("vertex_count":40,"branch_count":3,"agents":["did:key:a","did:key:b"],)"
                                      R"("witnesses":[],"compression_ratio":0.25,"niche":"n1",)";

// With operations present, each one becomes a braid named after its own content hash, and the
// Merkle root gets no braid of its own.
TEST_F(Recording, DehydrationOperationsBecomeBraids) {
  const std::string ops =
      R"("operations":[{"op_type":"w","content_hash":"op:1","agent":"did:key:a","timestamp":1},)"
      R"({"op_type":"w","content_hash":"op:2","agent":"did:key:b","timestamp":2},)"
      R"({"op_type":"w","content_hash":"op:3","agent":"did:key:c","timestamp":3}]})";
  auto r = call("contribution.record_dehydration", std::string(kSummary) + ops);
  // The agents are those the summary lists; did:key:c, who appears only in the third operation, is
  // not added.
  EXPECT_EQ(r["result"], json({{"agents", {"did:key:a", "did:key:b"}},
                               {"braid_ids", {"urn:braid:op:1", "urn:braid:op:2", "urn:braid:op:3"}},
                               {"braids_created", 3},
                               {"merkle_root", "sha256:root"},
                               {"session_id", "sess"},
                               {"vertex_count", 40}}))
      << r.dump();
  // The third operation is the telling one: its agent is not in the summary's list, so the
  // attribution must come from the operation itself.
  json third = braid("urn:braid:op:3");
  EXPECT_EQ(third["was_attributed_to"], "did:key:c");
  EXPECT_EQ(third["mime_type"], "application/octet-stream");
  // The operations give no size, and it is kept as 0.
  EXPECT_EQ(third["size"], 0);
  EXPECT_EQ(third["tsmk"]["source_ambrel"], "morvish");
  EXPECT_EQ(third["tsmk"]["session_ref"], "sess");
  EXPECT_EQ(third["tsmk"]["niche"], "n1");
  // These figures describe the whole dehydration and are copied from the summary into the
  // operation's braid.
  EXPECT_EQ(third["tsmk"]["compression"],
            json({{"branch_count", 3}, {"ratio", 0.25}, {"summarizes", json::array()}, {"vertex_count", 40}}));
  EXPECT_FALSE(stored("urn:braid:sha256:root"));
}

// With no operations to store, the Merkle root becomes the single braid, attributed to the first
// agent listed.
TEST_F(Recording, DehydrationWithoutOperationsRecordsTheMerkleRoot) {
  auto r = call("contribution.record_dehydration", std::string(kSummary) + R"("operations":[]})");
  EXPECT_EQ(r["result"]["braid_ids"], json({"urn:braid:sha256:root"}));
  json root = braid("urn:braid:sha256:root");
  EXPECT_EQ(root["mime_type"], "application/x-merkle-root");
  // The length in bytes of a SHA-256 digest, not of the text "sha256:root", which has 11
  // characters.
  EXPECT_EQ(root["size"], 32);
  EXPECT_EQ(root["was_attributed_to"], "did:key:a");

  // An empty list of agents is accepted and falls back to a placeholder agent, while leaving the
  // member out is refused further down. Operations may be left out altogether.
  auto nobody = call("contribution.record_dehydration",
                     R"({"source_ambrel":"m","session_id":"s","merkle_root":"r2","vertex_count":1,"agents":[]})");
  EXPECT_EQ(nobody["result"]["braids_created"], 1) << nobody.dump();
  json unknown = braid("urn:braid:r2");
  EXPECT_EQ(unknown["was_attributed_to"], "did:key:unknown");
  // This summary gives neither a ratio nor a branch count, and its vertex count alone does not
  // produce a compression record.
  EXPECT_TRUE(unknown["tsmk"]["compression"].is_null());
  EXPECT_EQ(call("contribution.record_dehydration",
                 R"({"source_ambrel":"m","session_id":"s","merkle_root":"r3","vertex_count":1})")["error"],
            json({{"code", -32602}, {"message", "Invalid params: missing field `agents`"}}));
  EXPECT_FALSE(stored("urn:braid:r3"));
}

// An identifier is made of the source, the session and, if given, the vertex. The second vertex
// has no vertex_id and loses that part; the third has an empty session, which stays as an empty
// part between two colons.
TEST_F(Recording, ProvenanceVertices) {
  auto r = call("contribution.record_provenance",
                R"({"source_ambrel":"svc","agent_count":5,"vertices":[)"
                R"({"session_id":"run1","vertex_id":"vtx9","event_type":"commit","agent":"did:key:zq","timestamp":1700},)"
                R"({"session_id":"run2","agent":null},)"
                R"({"session_id":"","vertex_id":"vtx9","agent":""}]})");
  EXPECT_EQ(r["result"],
            json({{"agent_count", 5},
                  {"braid_ids",
                   {"urn:braid:provenance:svc:run1:vtx9", "urn:braid:provenance:svc:run2", "urn:braid:provenance:svc::vtx9"}},
                  {"braids_created", 3},
                  {"source_ambrel", "svc"}}))
      << r.dump();
  json first = braid("urn:braid:provenance:svc:run1:vtx9");
  EXPECT_EQ(first["was_attributed_to"], "did:key:zq");
  EXPECT_EQ(first["mime_type"], "application/octet-stream");
  // The vertex's timestamp is kept as custom metadata; a vertex without one leaves that object
  // empty.
  EXPECT_EQ(first["metadata"]["custom"], json({{"vertex_timestamp", 1700}}));
  EXPECT_EQ(first["tsmk"]["source_ambrel"], "svc");
  EXPECT_EQ(first["tsmk"]["session_ref"], "run1");
  // The niche is taken from the vertex's event type, and is an empty text, not null, when there is
  // none.
  EXPECT_EQ(first["tsmk"]["niche"], "commit");
  json second = braid("urn:braid:provenance:svc:run2");
  EXPECT_EQ(second["was_attributed_to"], "did:key:unknown");
  // Each braid names the session of its own vertex.
  EXPECT_EQ(second["tsmk"]["session_ref"], "run2");
  EXPECT_EQ(second["tsmk"]["niche"], "");
  EXPECT_TRUE(second["metadata"]["custom"].empty());
  // An empty agent is kept as given; only a null one became did:key:unknown above.
  EXPECT_EQ(braid("urn:braid:provenance:svc::vtx9")["was_attributed_to"], "");
}

TEST_F(Recording, ProvenanceWithoutVerticesAndItsArrayForms) {
  // The array form may leave out its trailing elements but not the source. Without vertices a
  // single placeholder braid ending in "empty" is stored, so the report still leaves a trace.
  EXPECT_EQ(call("contribution.record_provenance", R"(["svc"])")["result"],
            json({{"agent_count", 0},
                  {"braid_ids", {"urn:braid:provenance:svc:empty"}},
                  {"braids_created", 1},
                  {"source_ambrel", "svc"}}));
  json placeholder = braid("urn:braid:provenance:svc:empty");
  EXPECT_EQ(placeholder["was_attributed_to"], "did:key:unknown");
  EXPECT_TRUE(placeholder["tsmk"]["session_ref"].is_null());
  EXPECT_EQ(call("contribution.record_provenance", "[]")["error"]["message"],
            "Invalid params: invalid length 0, expected struct RecordProvenanceRequest with 3 elements");
  EXPECT_EQ(call("contribution.record_provenance", R"({"vertices":[]})")["error"]["message"],
            "Invalid params: missing field `source_ambrel`");
  // A negative timestamp is refused as invalid parameters.
  EXPECT_EQ(call("contribution.record_provenance", R"({"source_ambrel":"x","vertices":[{"timestamp":-1}]})")["error"]["code"],
            -32602);
}

// Summaries come as objects or as arrays of agent, description and weight; the third one here uses
// the array form.
TEST_F(Recording, PipelineDigestAndCommitReference) {
  auto r = call("pipeline.attribute",
                R"({"session_id":"run1","agent_did":"did:key:pipe","agent_summaries":[)"
                R"({"agent_did":"did:key:ann","weight":0.6,"description":"wrote it"},{"agent_did":"did:key:bob"},)"
                R"(["did:key:cy","",2]]})");
  const std::string a = "urn:braid:pipeline:run1:did:key:ann", b = "urn:braid:pipeline:run1:did:key:bob",
                    c = "urn:braid:pipeline:run1:did:key:cy";
  // The digest covers the identifiers joined in summary order with nothing between them, so
  // reordering the summaries changes it. The commit reference carries its first 16 hex digits.
  const std::string root = hex_sha256(a + b + c);
  EXPECT_EQ(r["result"], json({{"braid_ref", a},
                               {"commit_ref", "corvane:pipeline:run1:" + root.substr(0, 16)},
                               {"dehydration_merkle_root", root}}))
      << r.dump();
  json ann = braid(a);
  EXPECT_EQ(ann["was_attributed_to"], "did:key:ann");
  EXPECT_EQ(ann["metadata"]["description"], "wrote it");
  // The call's own agent is kept beside the weight, while the braid is attributed to the agent of
  // the summary.
  EXPECT_EQ(ann["metadata"]["custom"],
            json({{"attribution.session_agent", "did:key:pipe"}, {"attribution.weight", 0.6}}));
  EXPECT_EQ(ann["tsmk"]["source_ambrel"], "corvane");
  EXPECT_EQ(ann["tsmk"]["session_ref"], "run1");
  // An omitted niche stays null here, unlike the empty text a provenance vertex gets.
  EXPECT_TRUE(ann["tsmk"]["niche"].is_null());
  json bob = braid(b);
  EXPECT_TRUE(bob["metadata"]["description"].is_null());
  // A summary without a weight counts as 1.0.
  EXPECT_EQ(bob["metadata"]["custom"]["attribution.weight"], 1.0);
  // An integer weight is kept as a floating-point number.
  EXPECT_TRUE(braid(c)["metadata"]["custom"]["attribution.weight"].is_number_float());

  // The array form may stop before the summaries. There is then no first braid, so braid_ref is
  // left out of the answer rather than set to null.
  auto empty = call("pipeline.attribute", R"(["run2","did:key:pipe","n"])");
  const std::string nothing = hex_sha256("");
  EXPECT_EQ(empty["result"], json({{"commit_ref", "corvane:pipeline:run2:" + nothing.substr(0, 16)},
                                   {"dehydration_merkle_root", nothing}}));
  EXPECT_EQ(call("pipeline.attribute", "{}")["error"]["message"], "Invalid params: missing field `session_id`");
  EXPECT_EQ(call("pipeline.attribute", R"(["x"])")["error"]["message"],
            "Invalid params: invalid length 1, expected struct PipelineRequest with 4 elements");
  EXPECT_EQ(call("pipeline.attribute", R"({"session_id":"x","agent_did":"y","agent_summaries":[[]]})")["error"]["message"],
            "Invalid params: invalid length 0, expected struct AgentContribution with 3 elements");
}

// Both summaries name the same agent and so make the same identifier, which only a replacing store
// accepts, within one call and again in the second.
TEST_F(ReplacingRecording, ThePipelineTwiceGivesTheSameDigest) {
  const std::string request = R"({"session_id":"r","agent_did":"d","niche":"n","agent_summaries":[{"agent_did":"a"},{"agent_did":"a"}]})";
  auto first = call("pipeline.attribute", request);
  auto second = call("pipeline.attribute", request);
  ASSERT_TRUE(first.contains("result")) << first.dump();
  EXPECT_EQ(first, second);
  // The repeated identifier is hashed twice: the digest follows the summaries, not the distinct
  // braids stored.
  EXPECT_EQ(first["result"]["dehydration_merkle_root"],
            hex_sha256("urn:braid:pipeline:r:aurn:braid:pipeline:r:a"));
}

}  // namespace
}  // namespace corvane::service::http::testing
