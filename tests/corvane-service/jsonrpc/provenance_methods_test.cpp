/*
 * These tests put four braids into the engine, walk them over JSON-RPC with provenance.graph, and
 * export them with the two export methods. One parent of h:b is private, so each walk depends on
 * the bearer token: without a suitable one the private braid is absent along with its edges and
 * activity, and with Alice's it appears. Asking for the private braid directly is an error
 * instead. The last test pins down the codes and messages for parameters that are malformed or
 * name an unknown braid.
 */
#include "engine_fixture.hpp"

#include <nlohmann/json.hpp>

namespace corvane::service::http::testing {
namespace {

// c <- b <- a and b <- hidden (private to did:key:bob, shared with
// did:key:alice); a and hidden have generating activities.
class ProvenanceMethods : public EngineService {
 protected:
  // Each braid is put after the parents it names. h:b derives from one open and one private braid,
  // so a single walk from h:c shows both what is kept and what is hidden.
  void SetUp() override {
    put({.hash = "h:a", .role = core::agents::AgentRole::creator()});
    put({.hash = "h:hidden", .agent = "did:key:bob", .role = core::agents::AgentRole::creator(),
         .privacy = R"({"visibility":"private","granted_access":["did:key:alice"]})"});
    put({.hash = "h:b", .parents = {"h:a", "h:hidden"}});
    put({.hash = "h:c", .parents = {"h:b"}});
  }

  // nlohmann::json keeps object keys sorted by default, so the lists compared with this result
  // must be in sorted order too.
  static std::vector<std::string> keys_of(const nlohmann::json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }
  // Keeps the order of the document. The document is const here, so "@graph" must be present:
  // operator[] cannot insert a missing key into a const object.
  static std::vector<std::string> node_ids(const nlohmann::json& doc) {
    std::vector<std::string> out;
    for (const auto& n : doc["@graph"]) out.push_back(n["@id"].get<std::string>());
    return out;
  }
};

TEST_F(ProvenanceMethods, GraphWalksToTheDepthAndHidesUnreadableBraids) {
  // Parameters come as an object or as an array of entity and depth, and a null depth walks as far
  // as an omitted one. The tokens "nope" and "plain-token" give the same view as no token. An
  // entity that matches nothing gives an empty graph, not an error.
  const struct {
    std::string params;
    std::vector<std::string> entities;  // sorted
    // The depth the answer reports is the one reached, not the one asked for: 4294967295 still
    // gives 2, because h:a is two steps from h:c.
    std::uint32_t depth;
    // The one activity is that of h:a, so walks that stop at depth 0 or 1 expect none.
    std::size_t activities = 1;
  } cases[] = {
      {R"({"entity":{"data_hash":"h:c"}})", {"h:a", "h:b", "h:c"}, 2},
      {R"({"entity":{"data_hash":"h:c"},"depth":null})", {"h:a", "h:b", "h:c"}, 2},
      {R"({"entity":{"data_hash":"h:c"},"depth":1})", {"h:b", "h:c"}, 1, 0},
      {R"([{"data_hash":"h:c"},0])", {"h:c"}, 0, 0},
      {R"([{"data_hash":"h:c"},null])", {"h:a", "h:b", "h:c"}, 2},
      {R"({"entity":{"data_hash":"h:c"},"depth":4294967295})", {"h:a", "h:b", "h:c"}, 2},
      {R"({"entity":{"data_hash":"h:c"},"_bearer_token":"nope"})", {"h:a", "h:b", "h:c"}, 2},
      {R"({"entity":{"data_hash":"h:c"},"_bearer_token":"plain-token"})", {"h:a", "h:b", "h:c"}, 2},
      {R"({"entity":{"data_hash":"h:nothing"}})", {}, 0, 0},
      {R"({"entity":{"braid_id":"urn:braid:h:c"}})", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto g = result("provenance.graph", c.params);
    // Compares the whole set of members, so one added to or dropped from the answer fails here.
    EXPECT_EQ(keys_of(g), (std::vector<std::string>{"activities", "depth", "derivation_edges", "entities",
                                                    "generation_edges", "has_cycles", "root", "truncated"}))
        << c.params;
    std::vector<std::string> entities = keys_of(g["entities"]);
    EXPECT_EQ(entities, c.entities) << c.params;
    EXPECT_EQ(g["depth"], c.depth) << c.params;
    // The hidden braid's own edges and activity went with it.
    EXPECT_FALSE(g["generation_edges"].contains("h:hidden")) << c.params;
    EXPECT_FALSE(g["derivation_edges"].contains("h:hidden")) << c.params;
    EXPECT_EQ(g["activities"].size(), c.activities) << c.params;
  }
  // Alice may read it: it is there with its generating activity.
  auto alice_view = result("provenance.graph", R"({"entity":{"data_hash":"h:c"},"_bearer_token":"alice-token"})");
  EXPECT_EQ(keys_of(alice_view["entities"]), (std::vector<std::string>{"h:a", "h:b", "h:c", "h:hidden"}));
  EXPECT_EQ(alice_view["activities"].size(), 2u);
  EXPECT_TRUE(alice_view["generation_edges"].contains("h:hidden"));
  // The parents are listed in the order SetUp gave them.
  EXPECT_EQ(alice_view["derivation_edges"]["h:b"], (nlohmann::json{"h:a", "h:hidden"}));
}

TEST_F(ProvenanceMethods, ExportsAreDocumentsOfReadableBraids) {
  auto one = result("provenance.export_provo", R"({"hash":"h:a"})");
  EXPECT_EQ(keys_of(one), (std::vector<std::string>{"@context", "@graph"}));
  ASSERT_EQ(one["@graph"].size(), 2u);  // the entity, then its activity
  EXPECT_EQ(one["@graph"][0]["@id"], "urn:braid:h:a");
  // The attribution method, called with an array, must give the very same document.
  EXPECT_EQ(result("attribution.export_prov", R"(["h:a"])"), one);

  auto graph = result("provenance.export_graph_provo", R"({"entity":{"data_hash":"h:c"}})");
  auto ids = node_ids(graph);
  std::sort(ids.begin(), ids.end());
  // Every entity of the readable walk, then the one readable activity.
  ASSERT_EQ(ids.size(), 4u);
  // The four nodes are h:a, h:b, h:c and the activity of h:a.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "urn:braid:h:hidden"), 0);
  // Reads the document itself rather than the sorted copy, so index 3 shows that the activity
  // follows the three entities.
  EXPECT_EQ(graph["@graph"][3]["@type"], "Activity");
  // One step reaches only h:b and h:c, and neither has an activity.
  EXPECT_EQ(node_ids(result("provenance.export_graph_provo", R"([{"data_hash":"h:c"},1])")).size(), 2u);
  EXPECT_TRUE(result("provenance.export_graph_provo", R"({"entity":{"data_hash":"h:none"}})")["@graph"].empty());
  EXPECT_TRUE(result("provenance.export_graph_provo", R"({"entity":{"url":"https://x"}})")["@graph"].empty());

  // The hidden braid itself is refused like "braid.get" refuses it.
  auto e = error("provenance.export_provo", R"({"hash":"h:hidden"})");
  EXPECT_EQ(e["code"], -32001);
  EXPECT_EQ(e["message"], "Access denied to private braid");
  EXPECT_EQ(node_ids(result("provenance.export_provo", R"({"hash":"h:hidden","_bearer_token":"alice-token"})"))[0],
            "urn:braid:h:hidden");
  // Four entities and two activities, those of h:a and h:hidden.
  EXPECT_EQ(node_ids(result("provenance.export_graph_provo",
                            R"({"entity":{"data_hash":"h:c"},"_bearer_token":"alice-token"})")).size(), 6u);
}

TEST_F(ProvenanceMethods, Refusals) {
  const struct {
    std::string method;
    std::string params;
    std::int64_t code;
    std::string message;
    // Whether the error carries a "data" member; in this table only the -32603 case does, not the
    // -32602 refusals of parameters.
    bool data;
  } cases[] = {
      {"provenance.export_provo", R"({"hash":"h:none"})", -32603, "Braid not found: h:none", true},
      {"provenance.export_provo", R"([])", -32602,
       "Invalid params: invalid length 0, expected struct ExportProvoParams with 1 element", false},
      {"provenance.export_provo", R"(["h:a","h:b"])", -32602,
       "Invalid params: invalid length 2, expected fewer elements in array", false},
      {"provenance.graph", R"({})", -32602, "Invalid params: missing field `entity`", false},
      {"provenance.graph", R"({"entity":{"nothing":1}})", -32602,
       "Invalid params: data did not match any variant of untagged enum EntityReferenceHuman", false},
      {"provenance.graph", R"(null)", -32602, "Invalid params: invalid type: null, expected struct ProvenanceParams",
       false},
      {"provenance.export_graph_provo", R"({"entity":{"data_hash":"h:c"},"depth":null})", -32602,
       "Invalid params: invalid type: null, expected u32", false},
  };
  for (const auto& c : cases) {
    auto e = error(c.method, c.params);
    EXPECT_EQ(e["code"], c.code) << c.method << c.params;
    EXPECT_EQ(e["message"], c.message) << c.method << c.params;
    EXPECT_EQ(e.contains("data"), c.data) << c.method << c.params;
  }
  // None of these is a u32: 4294967296 is one past the largest, and 5.0 is refused although its
  // value is whole. Each text is pasted into the JSON as it stands, so the quoted 3 arrives as a
  // string.
  for (std::string depth : {"-1", "1.5", "5.0", "4294967296", "\"3\""}) {
    for (std::string method : {"provenance.graph", "provenance.export_graph_provo"}) {
      EXPECT_EQ(error(method, R"({"entity":{"data_hash":"h:c"},"depth":)" + depth + "}")["code"], -32602)
          << method << depth;
    }
  }
}

}  // namespace
}  // namespace corvane::service::http::testing
