/*
 * Drives the REST routes for provenance documents, attribution, rewards and session compression
 * over a real client and checks status codes and bodies, often to the byte. The fixture stores a
 * small graph of braids before each of its tests, and the tests read that graph back through the
 * routes, without a token or with a bearer token where privacy matters. Compression is the route
 * that writes: its test posts sessions and then reads the stored braid through the braid route.
 * Two plain tests at the end need no graph: one checks how activity names are parsed, the other
 * that an enforcing gate refuses requests without a token.
 */
#include "../jsonrpc/engine_fixture.hpp"

#include <nlohmann/json.hpp>

#include "corvane-service/rest/compression_routes.hpp"

namespace corvane::service::http::testing {
namespace {

using core::agents::AgentRole;

// The same small graph as the JSON-RPC provenance tests, plus the 0.6/0.4
// attribution chain of "h:root".
class EngineRoutes : public EngineService {
 protected:
  // Two separate graphs. h:c leads to h:b, which leads to h:a and the private h:hidden, and serves
  // the provenance test. h:root leads to h:parent and serves attribution. The h:gone hashes are
  // named as parents but never stored, so walks must cope with parents that cannot be found.
  // Adding a parent or a role here changes the node counts and shares expected below.
  void SetUp() override {
    put({.hash = "h:a", .role = AgentRole::creator()});
    // Private to did:key:bob but granted to did:key:alice, so the same request gives a smaller
    // graph without a token than with alice's.
    put({.hash = "h:hidden", .agent = "did:key:bob", .role = AgentRole::creator(),
         .privacy = R"({"visibility":"private","granted_access":["did:key:alice"]})"});
    put({.hash = "h:b", .parents = {"h:a", "h:hidden"}});
    put({.hash = "h:c", .parents = {"h:b"}});
    put({.hash = "h:root", .parents = {"h:parent", "h:gone1", "h:gone2"}, .role = AgentRole::publisher()});
    put({.hash = "h:parent", .agent = "did:key:bob", .parents = {"h:gone3"}});
    put({.hash = "h:gold", .agent = "did:key:carol", .role = AgentRole::custom("gold")});
  }
  // Without headers the request carries no token and sees only what an anonymous caller may.
  Reply get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return client.request("GET", target, {}, std::move(headers));
  }
  static std::size_t graph_size(const Reply& r) { return parse_json(r.body)["@graph"].size(); }
};

TEST_F(EngineRoutes, ProvenanceDocuments) {
  Reply plain = get("/api/v1/provenance/h:c");
  Reply provo = get("/api/v1/provenance/h:c/prov-o");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_EQ(plain.header("content-type"), "application/json");
  // The bare route and the one ending in prov-o must give the same bytes, so the later checks may
  // use either.
  EXPECT_EQ(plain.body, provo.body);
  // rfind with position 0 can match only at the start of the text, so this is a prefix test; it
  // also pins @context as the first member, which a parsed comparison would not.
  EXPECT_EQ(plain.body.rfind(R"({"@context":)", 0), 0u);
  EXPECT_NE(plain.body.find(R"(,"@graph":[)"), std::string::npos);
  // Entities a, b, c and the activity of a; the private braid is left out.
  EXPECT_EQ(graph_size(plain), 4u);
  // Kept in a named variable because the loop walks a part of it: a temporary parsed inside the
  // range expression could be gone before the first iteration.
  const auto document = parse_json(plain.body);
  for (const auto& node : document["@graph"]) EXPECT_NE(node["@id"], "urn:braid:h:hidden");
  // Alice's grant lets h:hidden in, which adds two nodes to the four an anonymous caller gets.
  EXPECT_EQ(graph_size(get("/api/v1/provenance/h:c", {{"Authorization", "Bearer alice-token"}})), 6u);

  // Depth counts steps from h:c: 0 gives h:c alone, 1 adds h:b, and no limit reaches h:a and its
  // activity, four nodes. 4294967295 is the largest 32-bit unsigned value and is still accepted;
  // an unknown parameter is ignored.
  const struct {
    std::string query;
    std::size_t nodes;
  } depths[] = {{"", 4}, {"?depth=0", 1}, {"?depth=1", 2}, {"?depth=4294967295", 4}, {"?other=1", 4}};
  for (const auto& d : depths) {
    Reply r = get("/api/v1/provenance/h:c/prov-o" + d.query);
    EXPECT_EQ(r.status, 200u) << d.query;
    EXPECT_EQ(graph_size(r), d.nodes) << d.query;
  }
  // An empty value is an error, unlike an absent parameter, and 4294967296 is one past the 32-bit
  // range: it must be refused, not wrapped round to 0.
  for (std::string bad : {"-1", "1.5", "abc", "", "4294967296"}) {
    EXPECT_EQ(get("/api/v1/provenance/h:c?depth=" + bad).status, 400u) << bad;
  }
  EXPECT_EQ(get("/api/v1/provenance/h:c?depth=2&depth=3").status, 400u);

  // A hash with no braid gives an empty graph and 200, whereas the attribution routes answer 500
  // for one.
  for (std::string unknown : {"/api/v1/provenance/sha256:0000", "/api/v1/provenance/not-a-hash/prov-o"}) {
    Reply r = get(unknown);
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(parse_json(r.body)["@graph"].empty()) << unknown;
  }
}

TEST_F(EngineRoutes, AttributionAndRewards) {
  Reply r = get("/api/v1/attribution/h:root");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = parse_json(r.body);
  EXPECT_EQ(r.body.rfind(R"({"entity_hash":"h:root","contributors":[{"agent":"did:key:alice","share":)", 0), 0u)
      << r.body;
  EXPECT_NE(r.body.find(R"("role":"Publisher","direct":true,"depth":0})"), std::string::npos) << r.body;
  EXPECT_NEAR(body["total_shares"].get<double>(), 1.0, 1e-12);
  // h:parent sits at depth 1; its own parent h:gone3 is not stored and does not deepen the chain.
  EXPECT_EQ(body["max_depth"], 1);
  EXPECT_NE(get("/api/v1/attribution/h:gold").body.find(R"x("role":"Custom(\"gold\")")x"), std::string::npos);
  // A custom role's name was written with only its control characters
  // escaped; a zero-width space, a line separator or an unassigned code point
  // reached the answer raw.
  put({.hash = "h:odd", .agent = "did:key:dave", .role = AgentRole::custom("a\u200bb\u2028c\U0003FFFD")});
  Reply odd = get("/api/v1/attribution/h:odd");
  ASSERT_EQ(odd.status, 200u) << odd.body;
  EXPECT_EQ(parse_json(odd.body)["contributors"][0]["role"], R"(Custom("a\u{200b}b\u{2028}c\u{3fffd}"))");

  // The body may be an object, an array giving the members by position, or an object with an extra
  // member, which is ignored. Each splits 100 by the shares 0.6 and 0.4, giving 60 and 40.
  for (std::string value : {R"({"total_value":100})", R"([100])", R"({"total_value":100,"note":"x"})"}) {
    Reply rw = client.post_json("/api/v1/attribution/h:root/rewards", value);
    ASSERT_EQ(rw.status, 200u) << value << rw.body;
    auto rewards = parse_json(rw.body);
    EXPECT_EQ(rw.body.rfind(R"({"entity_hash":"h:root","rewards":[{"agent":"did:key:alice","share":)", 0), 0u);
    ASSERT_EQ(rewards["rewards"].size(), 2u);
    EXPECT_NEAR(rewards["rewards"][0]["reward"].get<double>(), 60.0, 1e-9);
    EXPECT_NEAR(rewards["rewards"][1]["reward"].get<double>(), 40.0, 1e-9);
    EXPECT_NEAR(rewards["total_distributed"].get<double>(), 100.0, 1e-9);
  }
  // Missing, null, wrongly typed and repeated values are all 422: the JSON is well formed but does
  // not fit the request.
  for (std::string bad : {R"({})", R"({"total_value":null})", R"({"total_value":"100"})",
                          R"({"total_value":1,"total_value":2})"}) {
    Reply rw = client.post_json("/api/v1/attribution/h:root/rewards", bad);
    EXPECT_EQ(rw.status, 422u) << bad << rw.body;
  }
  // Sent without a content type, so an otherwise good body is refused with 415.
  EXPECT_EQ(client.request("POST", "/api/v1/attribution/h:root/rewards", R"({"total_value":1})").status, 415u);

  for (Reply missing : {get("/api/v1/attribution/h:none"),
                        client.post_json("/api/v1/attribution/h:none/rewards", R"({"total_value":1})")}) {
    EXPECT_EQ(missing.status, 500u);
    EXPECT_EQ(missing.body, R"({"error":"processing_error","message":"query error: Braid not found: h:none"})");
  }
}

// Pastes its arguments into the JSON unescaped: id and hash must need no escaping, and parents
// must itself be a JSON array.
std::string vertex(std::string_view id, std::string_view hash, bool committed, std::string_view parents = "[]") {
  return R"({"id":")" + std::string(id) + R"(","data_hash":")" + std::string(hash) +
         R"(","mime_type":"text/plain","size":3,"parents":)" + std::string(parents) +
         R"(,"agent":"did:key:alice","committed":)" + (committed ? "true" : "false") + "}";
}

// The status tells whether anything was stored: 200 with a discard reason when the session yields
// no braid, 201 when it does. Bodies are compared whole, so member order and the explicit nulls
// count too.
TEST_F(EngineRoutes, CompressStoresWhatItMakes) {
  const struct {
    std::string body;
    unsigned status;
    std::string answer;  // empty: checked below
  } cases[] = {
      {R"({"session_id":"s","vertices":[],"outcome":"committed"})", 200,
       R"({"result_type":"none","discard_reason":"session has no vertices","braids":[],"summary":null})"},
      {R"({"session_id":"s","vertices":[],"outcome":"rollback"})", 200,
       R"({"result_type":"none","discard_reason":"session was rolled back","braids":[],"summary":null})"},
      {R"({"session_id":"s","vertices":[)" + vertex("v", "h", false) + R"(],"outcome":"committed"})", 200,
       R"({"result_type":"none","discard_reason":"all branches were exploratory","braids":[],"summary":null})"},
      {R"({"session_id":"s","vertices":[)" + vertex("v", "sha256:one", true) +
           R"(],"outcome":"committed","hint":null,"compute_units":2.5})",
       201,
       R"({"result_type":"single","discard_reason":null,"braids":[{"id":"urn:braid:sha256:one","hash":"sha256:one","size":3}],"summary":null})"},
  };
  for (const auto& c : cases) {
    Reply r = client.post_json("/api/v1/compress", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // The braid was stored: readable through the REST braid routes, and a
  // second request for it is refused by the store.
  EXPECT_EQ(get("/api/v1/braids/urn:braid:sha256:one").status, 200u);
  // Repeats the fourth case, whose braid sha256:one is already stored, so this depends on the loop
  // above having run.
  Reply again = client.post_json("/api/v1/compress", cases[3].body);
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(again.body.rfind(R"({"error":"processing_error","message":"store error: )", 0), 0u) << again.body;

  // In turn: a vertex without parents, a numeric hint, compute units given as text, a negative
  // size, and a positional session of four elements where the accepted one below has five.
  for (const std::string& bad : std::vector<std::string>{
           R"({"session_id":"s","vertices":[{"id":"v","data_hash":"h","mime_type":"t","size":1,"agent":"a","committed":true}],"outcome":"x"})",
           R"({"session_id":"s","vertices":[],"outcome":"x","hint":5})",
           R"({"session_id":"s","vertices":[)" + vertex("v", "h", true) + R"(],"outcome":"x","compute_units":"1"})",
           R"({"session_id":"s","vertices":[{"id":"v","data_hash":"h","mime_type":"t","size":-1,"parents":[],"agent":"a","committed":true}],"outcome":"x"})",
           R"(["s",[],"committed",null])",
       }) {
    EXPECT_EQ(client.post_json("/api/v1/compress", bad).status, 422u) << bad;
  }
  Reply arrays = client.post_json("/api/v1/compress",
                                  R"(["s",[["v","sha256:two","t",1,[],"did:key:a","Creation",true]],"committed",null,null])");
  EXPECT_EQ(arrays.status, 201u) << arrays.body;
}

// Case is ignored but spelling is not: session_commit with its underscore does not match
// SessionCommit and becomes custom. A custom type keeps the given text as its URI.
TEST(ParseActivityType, NamesIgnoreCaseOthersStayCustom) {
  using K = core::activities::ActivityType::Kind;
  EXPECT_EQ(rest::parse_activity_type("creation").kind(), K::Creation);
  EXPECT_EQ(rest::parse_activity_type("CREATION").kind(), K::Creation);
  EXPECT_EQ(rest::parse_activity_type("SessionCommit").kind(), K::SessionCommit);
  auto extraction = rest::parse_activity_type("Extraction");
  EXPECT_EQ(extraction.kind(), K::Custom);
  EXPECT_EQ(extraction.type_uri(), "Extraction");
  EXPECT_EQ(rest::parse_activity_type("session_commit").kind(), K::Custom);
}

TEST(EngineRoutesGate, EnforcedGateNeedsAToken) {
  ServiceFixture fx(gate::EnforcementMode::Enforced);
  Client client = fx.server.client();
  EXPECT_EQ(client.request("GET", "/api/v1/provenance/h").status, 401u);
  EXPECT_EQ(client.request("GET", "/api/v1/attribution/h").status, 401u);
  // An empty object is no valid session, yet the answer is 401 and not 422: the gate decides
  // before the body is judged.
  EXPECT_EQ(client.post_json("/api/v1/compress", "{}").status, 401u);
  // No braid h is stored, so 200 here means only that the token passed the gate; the document is
  // an empty graph.
  EXPECT_EQ(client.request("GET", "/api/v1/provenance/h", {}, {{"Authorization", "Bearer plain-token"}}).status, 200u);
}

}  // namespace
}  // namespace corvane::service::http::testing
