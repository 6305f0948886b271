/*
 * Tests the JSON-RPC calls that compress a session, store a summary braid over others and record a
 * trust event between gates, plus the function that words base64 faults. Sessions are mostly built
 * as JSON text by a helper; other params are raw strings, so malformed shapes can be sent too. A
 * later braid.get shows whether something was stored: compression must leave nothing behind, while
 * the other two calls must store their braid. Storing the same id twice is an error, so calls
 * within one test need distinct keys unless the collision is what is tested.
 */
#include "engine_fixture.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/hash/base64.hpp"
#include "corvane-service/jsonrpc/trust_methods.hpp"

namespace corvane::service::http::testing {
namespace {

// A session in its own JSON form: vertices as (id, hash, parents, committed).
struct V {
  std::string id;
  std::string hash;
  // These are ids of other vertices in the session. Nothing here checks that they exist or are
  // free of cycles, which the cyclic case relies on.
  std::vector<std::string> parents = {};
  bool committed = true;
};
// Vertices are written through nlohmann::json, so their strings are escaped. The outcome and extra
// are pasted in as they stand: the outcome must be a plain name, and extra, placed just before the
// closing brace, must begin with a comma if it is not empty.
std::string session_json(const std::vector<V>& vertices, std::string_view outcome = "Committed",
                         std::string_view extra = "") {
  nlohmann::json vs = nlohmann::json::array();
  for (const auto& v : vertices) {
    vs.push_back({{"id", v.id},
                  {"data_hash", v.hash},
                  {"mime_type", "text/plain"},
                  {"size", 3},
                  {"parents", v.parents},
                  {"timestamp", 1000},
                  {"agent", "did:key:alice"},
                  {"activity_type", "Creation"},
                  {"committed", v.committed}});
  }
  return R"({"id":"s1","vertices":)" + vs.dump() + R"(,"started_at":1,"outcome":")" + std::string(outcome) +
         R"(","compression_hint":"Auto","compute_units":2.5)" + std::string(extra) + "}";
}

using CompressionMethods = EngineService;

TEST_F(CompressionMethods, CompressSessionAnswersWithoutStoring) {
  // A rolled-back session, one without vertices and one whose sole vertex is uncommitted are all
  // valid input with nothing to keep, so the answer is None with a reason, not an error.
  auto discarded = result("compression.compress_session", session_json({{"v1", "h1"}}, "Rollback"));
  ASSERT_TRUE(discarded.contains("None")) << discarded.dump();
  EXPECT_TRUE(discarded["None"].contains("reason"));
  EXPECT_TRUE(result("compression.compress_session", session_json({}))["None"].contains("reason"));
  EXPECT_TRUE(result("compression.compress_session", session_json({{"v1", "h1", {}, false}}))["None"].contains("reason"));

  auto single = result("compression.compress_session", session_json({{"v1", "sha256:one"}}));
  ASSERT_TRUE(single.contains("Single")) << single.dump();
  const std::string id = single["Single"]["@id"];
  // The id comes from the answer itself, so -32004 shows that compressing did not put that braid
  // in the store.
  EXPECT_EQ(error("braid.get", R"({"id":")" + id + R"("})")["code"], -32004);

  // A cycle in the session's parents: an answer, no hang.
  auto cyclic = result("compression.compress_session",
                       session_json({{"a", "ha", {"c"}}, {"b", "hb", {"a"}}, {"c", "hc", {"b"}}}));
  // The answer is an object with a single key, the name of the variant. The check proves that an
  // answer came back without fixing which variant it is.
  EXPECT_EQ(cyclic.size(), 1u);

  // A wide session of many branches over one root.
  std::vector<V> wide{{"root", "h:root"}};
  for (int i = 0; i < 5000; ++i) wide.push_back({"v" + std::to_string(i), "h" + std::to_string(i), {"root"}});
  EXPECT_EQ(result("compression.compress_session", session_json(wide)).size(), 1u);

  // compute_units is an integer here, where the helper writes 2.5, and both must be read. The next
  // call drops just that field, so its error can come from nothing else.
  EXPECT_EQ(result("compression.compress_session", R"({"id":"s","vertices":[],"started_at":1,"outcome":"Committed","compression_hint":"Auto","compute_units":0})")
                .size(),
            1u);
  auto missing = error("compression.compress_session",
                       R"({"id":"s","vertices":[],"started_at":1,"outcome":"Committed","compression_hint":"Auto"})");
  EXPECT_EQ(missing["code"], -32602);
  EXPECT_EQ(missing["message"], "Invalid params: missing field `compute_units`");
  EXPECT_EQ(error("compression.compress_session", "7")["message"],
            "Invalid params: invalid type: integer `7`, expected struct Session");
}

TEST_F(CompressionMethods, MetaBraidIsStoredAndEmptyListsRefused) {
  auto meta = result("compression.create_meta_braid",
                     R"({"braid_ids":["urn:braid:x","urn:braid:y"],"summary_type":{"Session":{"session_id":"s1"}}})");
  const std::string id = meta["@id"];
  EXPECT_EQ(result("braid.get", R"({"id":")" + id + R"("})")["@id"], id);
  EXPECT_EQ(meta["mime_type"], "application/vnd.tessmark.meta-braid");
  EXPECT_EQ(meta["was_derived_from"].size(), 2u);

  // The list is reversed and the summary is of another kind. The id must differ from the first, or
  // this store would be refused as a duplicate.
  auto swapped = result("compression.create_meta_braid",
                        R"([["urn:braid:y","urn:braid:x"],{"Custom":{"criteria":"c"}}])");
  EXPECT_NE(swapped["@id"], id);
  // The same braid ids in the same order, with another session id, lead to the first id again. The
  // session id is therefore not part of the braid's id, and the store refuses the second braid.
  auto again = error("compression.create_meta_braid",
                     R"({"braid_ids":["urn:braid:x","urn:braid:y"],"summary_type":{"Session":{"session_id":"s2"}}})");
  EXPECT_EQ(again["code"], -32603);
  EXPECT_EQ(again["message"], "Braid already exists: " + id);

  // The empty list appears in both named and positional form, because the check must hold
  // whichever way the params arrive.
  const ErrorCase cases[] = {
      {R"({"braid_ids":[],"summary_type":{"Session":{"session_id":"s"}}})", -32602,
       "Invalid params: braid_ids must not be empty"},
      {R"([[],{"Session":{"session_id":"s"}}])", -32602, "Invalid params: braid_ids must not be empty"},
      {R"({"braid_ids":["a"]})", -32602, "Invalid params: missing field `summary_type`"},
      {R"([["a"]])", -32602, "Invalid params: invalid length 1, expected struct MetaBraidParams with 2 elements"},
      {R"({"braid_ids":[1],"summary_type":{"Session":{"session_id":"s"}}})", -32602, ""},
      {R"({"braid_ids":["a"],"summary_type":{"Weekly":{}}})", -32602, ""},
  };
  for (const auto& c : cases) {
    auto e = error("compression.create_meta_braid", c.params);
    EXPECT_EQ(e["code"], c.code) << c.params;
    // Rows without a message check the code alone, so the wording of those type errors may change
    // freely.
    if (!c.message.empty()) {
      EXPECT_EQ(e["message"], c.message) << c.params;
    }
  }
}

// The four values joined by colons after "trust:" make the event's data hash, and "urn:braid:" in
// front of that makes the braid id. Changing one here means changing the expected strings in the
// tests below.
const std::string kCrossGate =
    R"({"origin_gate":"g1","target_gate":"g2","trust_event":"key_exchange","origin_agent":"did:key:alice"})";

using TrustEvent = EngineService;

TEST_F(TrustEvent, StoresTheEventWithTheGatewayWitness) {
  const std::vector<std::uint8_t> sig(64, 9);
  auto b = result("trust.event", R"({"cross_gate":)" + kCrossGate + R"(,"signature":")" +
                                     core::hash::base64_encode(sig) + R"(","timestamp":0})");
  EXPECT_EQ(b["@id"], "urn:braid:trust:g1:g2:key_exchange:did:key:alice");
  EXPECT_EQ(b["data_hash"], "trust:g1:g2:key_exchange:did:key:alice");
  EXPECT_EQ(b["mime_type"], "application/vnd.tessmark.trust-event");
  // A timestamp of 0 is a given value and must be kept, not taken for an absent one. The event
  // sent without a timestamp further down gets a non-zero time.
  EXPECT_EQ(b["generated_at_time"], 0);
  EXPECT_EQ(b["was_attributed_to"], "did:key:alice");
  EXPECT_EQ(b["tsmk"]["source_gate"], "g1");
  EXPECT_EQ(b["metadata"]["cross_gate"]["target_gate"], "g2");
  EXPECT_EQ(b["witness"]["kind"], "signature");
  EXPECT_EQ(b["witness"]["tier"], "gateway");
  EXPECT_EQ(b["witness"]["evidence"], core::hash::base64_encode(sig));
  EXPECT_EQ(b["witness"]["context"], "g1->g2");
  EXPECT_EQ(result("braid.get", R"({"id":"urn:braid:trust:g1:g2:key_exchange:did:key:alice"})"), b);

  // This call carries neither signature nor timestamp and still collides, because the id comes
  // from cross_gate alone. It also shows that the two trailing params may be left out of an array.
  auto dup = error("trust.event", "[" + kCrossGate + "]");
  EXPECT_EQ(dup["code"], -32603);
  EXPECT_EQ(dup["message"], "Braid already exists: urn:braid:trust:g1:g2:key_exchange:did:key:alice");

  const std::string other =
      R"({"origin_gate":"g1","target_gate":"g3","trust_event":"mesh_join","origin_agent":"did:key:bob"})";
  // A null signature is accepted like an absent one and yields a marker witness. The gates and
  // event differ from the first call so that the id is new.
  auto unsigned_ = result("trust.event", R"({"cross_gate":)" + other + R"(,"signature":null})");
  EXPECT_EQ(unsigned_["witness"]["kind"], "marker");
  EXPECT_GT(unsigned_["generated_at_time"].get<std::uint64_t>(), 0u);
  const std::string third =
      R"({"origin_gate":"g1","target_gate":"g4","trust_event":"mesh_leave","origin_agent":"did:key:bob"})";
  EXPECT_EQ(result("trust.event", R"({"cross_gate":)" + third + R"(,"signature":""})")["witness"]["evidence"], "");
}

TEST_F(TrustEvent, Refusals) {
  // The object is left open so that a row can add its own field and the closing brace.
  const std::string cg = R"({"cross_gate":)" + kCrossGate;
  // Undecodable base64 answers -32603, while a wrong JSON type or shape answers -32602. In "ab!d"
  // the bad byte is '!', ASCII 33, at zero-based offset 2. In "ab==" the characters are legal, but
  // 'b' stands for 27, binary 011011, and its low four bits are left over after one byte;
  // canonical base64 needs them to be zero.
  const ErrorCase cases[] = {
      {cg + R"(,"signature":"ab!d"})", -32603, "invalid base64 signature: Invalid symbol 33, offset 2."},
      {cg + R"(,"signature":"abc"})", -32603, "invalid base64 signature: Invalid input length"},
      {cg + R"(,"signature":"ab=="})", -32603, "invalid base64 signature: Invalid last symbol 98, offset 1."},
      {cg + R"(,"signature":"a==="})", -32603, "invalid base64 signature: Invalid padding"},
      {cg + R"(,"signature":7})", -32602, ""},
      {cg + R"(,"timestamp":-1})", -32602, ""},
      {R"({})", -32602, "Invalid params: missing field `cross_gate`"},
      {R"([])", -32602, "Invalid params: invalid length 0, expected struct TrustEventParams with 3 elements"},
      {"[" + kCrossGate + R"(,null,null,null])", -32602,
       "Invalid params: invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto e = error("trust.event", c.params);
    EXPECT_EQ(e["code"], c.code) << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(e["message"], c.message) << c.params;
    }
  }
  // Nothing was stored by a refused call.
  EXPECT_EQ(error("braid.get", R"({"id":"urn:braid:trust:g1:g2:key_exchange:did:key:alice"})")["code"], -32004);
}

TEST(Base64Fault, NamesTheFault) {
  // Symbols are given as unsigned byte values, so \xff reads 255, not -1. In "abd=" the 'd' stands
  // for 29, binary 011101: two bytes use 16 of the 18 bits, and the leftover 01 is not zero. Five
  // characters cannot be valid, since the lone last one holds 6 bits, less than a byte.
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"a", "Invalid input length"},       {"abcde", "Invalid input length"}, {"ab=c", "Invalid padding"},
      {"abc=d===", "Invalid padding"},     {"ab c", "Invalid symbol 32, offset 2."},
      {"abc\xff", "Invalid symbol 255, offset 3."},
      {"abd=", "Invalid last symbol 100, offset 2."},
  };
  for (const auto& c : cases) {
    // The fault text is meant for input the decoder refuses, so a row first proves that the
    // decoder does refuse it.
    EXPECT_FALSE(core::hash::base64_decode_canonical(c.text)) << c.text;
    EXPECT_EQ(jsonrpc::describe_base64_fault(c.text), c.fault) << c.text;
  }
}

}  // namespace
}  // namespace corvane::service::http::testing
