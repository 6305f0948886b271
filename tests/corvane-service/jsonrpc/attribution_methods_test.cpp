#include "engine_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "../process/log_capture.hpp"
#include "corvane-service/jsonrpc/attribution_methods.hpp"

namespace corvane::service::http::testing {
namespace {

using core::agents::AgentRole;

// "h:root" by alice, credited first as Publisher (0.05), derives from three
// references of which only "h:parent" is stored; "h:parent" by bob derives
// from a hash not stored, so bob is its Transformer (0.2 × 0.5 / 3). The
// normalised shares are 0.6 and 0.4.
class AttributionMethods : public EngineService {
 protected:
  void SetUp() override {
    put({.hash = "h:root", .parents = {"h:parent", "h:gone1", "h:gone2"}, .role = AgentRole::publisher()});
    put({.hash = "h:parent", .agent = "did:key:bob", .parents = {"h:gone3"}});
    put({.hash = "h:gold", .agent = "did:key:carol", .role = AgentRole::custom("gold")});
    // A 30-deep chain: d0 <- d1 <- ... <- d29, each by its own agent.
    for (int i = 0; i < 30; ++i) {
      BraidSpec s{.hash = "d" + std::to_string(i), .agent = "did:key:a" + std::to_string(i)};
      if (i + 1 < 30) s.parents = {"d" + std::to_string(i + 1)};
      put(s);
    }
  }
};

TEST_F(AttributionMethods, ChainFollowsTheCallersDepthAndDecay) {
  auto chain = result("attribution.chain", R"({"hash":"h:root"})");
  ASSERT_EQ(chain["contributors"].size(), 2u);
  EXPECT_EQ(chain["contributors"][0]["agent"], "did:key:alice");
  EXPECT_EQ(chain["contributors"][0]["role"], "Publisher");
  EXPECT_NEAR(chain["contributors"][0]["share"].get<double>(), 0.6, 1e-12);
  EXPECT_NEAR(chain["contributors"][1]["share"].get<double>(), 0.4, 1e-12);
  EXPECT_EQ(chain["max_depth"], 1);
  for (std::string same : {R"({"hash":"h:root","config":null})", R"({"hash":"h:root","config":{}})", R"(["h:root"])",
                           R"(["h:root",null])", R"(["h:root",[]])", R"({"hash":"h:root","config":[null,null]})"}) {
    EXPECT_EQ(result("attribution.chain", same), chain) << same;
  }
  EXPECT_EQ(result("provenance.lineage", R"({"hash":"h:root"})"), chain);

  // The default depth 10 stops the walk at d10; the caller's depth reaches further.
  // The decay compounds level by level: only d0..d3 keep a share above the
  // minimum, though the walk reached depth 10.
  auto shallow = result("attribution.chain", R"({"hash":"d0"})");
  EXPECT_EQ(shallow["max_depth"], 10);
  EXPECT_EQ(shallow["contributors"].size(), 4u);
  auto deep = result("attribution.chain", R"({"hash":"d0","config":{"max_depth":29,"decay_factor":1}})");
  EXPECT_EQ(deep["contributors"].size(), 30u);
  EXPECT_EQ(deep["max_depth"], 29);
  EXPECT_EQ(result("attribution.chain", R"(["d0",{"max_depth":3,"decay_factor":1}])")["contributors"].size(), 4u);
  EXPECT_EQ(result("attribution.chain", R"(["d0",{"max_depth":0}])")["contributors"].size(), 1u);
  EXPECT_EQ(result("attribution.chain", R"(["d0",{"max_depth":1000,"decay_factor":0.9}])")["max_depth"], 29);
  // Any depth is taken as given: the walk ends where the stored ancestry does.
  for (std::string depth : {"1001", "4294967295"}) {
    auto any = result("attribution.chain", R"(["d0",{"decay_factor":1,"max_depth":)" + depth + "}]");
    EXPECT_EQ(any["max_depth"], 29) << depth;
    EXPECT_EQ(any["contributors"].size(), 30u) << depth;
  }
}

// Fault: a decay factor of 0, above 1 or below 0 was refused as invalid
// params; the caller's factor is used unchanged, and a share it makes
// non-finite is answered as null, never a failure.
TEST_F(AttributionMethods, TheDecayFactorIsTakenUnchanged) {
  // alice weighs 0.05 at the root; bob, one of three parents a level up,
  // 0.2 × decay / 3.
  const auto pair = [](double decay) {
    const double alice = 0.05, bob = 0.2 * decay / 3;
    return std::vector<std::optional<double>>{alice / (alice + bob), bob / (alice + bob)};
  };
  const std::optional<double> null;
  const struct {
    std::string params;
    std::vector<std::optional<double>> shares;  // none: written as null
  } cases[] = {
      {R"({"hash":"h:root","config":{"decay_factor":0.5}})", {0.6, 0.4}},
      // bob's weight falls below the minimum share at 0 and below 0.
      {R"({"hash":"h:root","config":{"decay_factor":0}})", {1.0}},
      {R"({"hash":"h:root","config":{"decay_factor":-0.5}})", {1.0}},
      {R"({"hash":"h:root","config":{"decay_factor":1.5}})", pair(1.5)},
      {R"(["h:root",{"decay_factor":1.0000001}])", pair(1.0000001)},
      // From the second level on the weight overflows: the sum is infinite,
      // the finite shares vanish and the infinite ones are not numbers.
      {R"({"hash":"d0","config":{"decay_factor":1e300,"max_depth":3}})", {0.0, 0.0, null, null}},
  };
  for (const auto& c : cases) {
    auto chain = result("attribution.chain", c.params);
    ASSERT_EQ(chain["contributors"].size(), c.shares.size()) << c.params << " -> " << chain.dump();
    for (std::size_t i = 0; i < c.shares.size(); ++i) {
      const auto& share = chain["contributors"][i]["share"];
      if (c.shares[i]) {
        EXPECT_NEAR(share.get<double>(), *c.shares[i], 1e-12) << c.params << " " << i;
      } else {
        EXPECT_TRUE(share.is_null()) << c.params << " " << i << " -> " << chain.dump();
      }
    }
  }
}

// Fault: a caller's depth was capped below what the walk can take; the
// walk is bounded by the braids it has seen, so even the deepest depth
// over a derivation cycle ends, each braid credited once.
TEST_F(AttributionMethods, TheDeepestDepthEndsOnACycle) {
  put({.hash = "h:loop1", .agent = "did:key:x", .parents = {"h:loop2"}});
  put({.hash = "h:loop2", .agent = "did:key:y", .parents = {"h:loop1"}});
  auto chain =
      result("attribution.chain", R"({"hash":"h:loop1","config":{"max_depth":4294967295,"decay_factor":1}})");
  ASSERT_EQ(chain["contributors"].size(), 2u);
  EXPECT_EQ(chain["contributors"][0]["agent"], "did:key:x");
  EXPECT_EQ(chain["contributors"][1]["agent"], "did:key:y");
}

TEST_F(AttributionMethods, RewardsAndRanking) {
  auto rewards = result("attribution.calculate_rewards", R"({"hash":"h:root","value":100})");
  ASSERT_EQ(rewards.size(), 2u);
  for (const auto& r : rewards) {
    EXPECT_EQ(r["amount"].get<double>(), r["share"].get<double>() * 100.0);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "amount", "role", "share"}));
  }
  EXPECT_NEAR(rewards[0]["amount"].get<double>(), 60.0, 1e-9);
  EXPECT_NEAR(rewards[1]["amount"].get<double>(), 40.0, 1e-9);
  EXPECT_EQ(rewards[1]["role"], "Transformer");
  EXPECT_EQ(result("attribution.calculate", R"(["h:root",0])")[0]["amount"], 0.0);
  EXPECT_LT(result("attribution.calculate_rewards", R"(["h:root",-7])")[0]["amount"].get<double>(), 0.0);

  auto gold = result("attribution.calculate_rewards", R"(["h:gold",3])");
  EXPECT_EQ(gold[0]["role"], "Custom(\"gold\")");
  EXPECT_EQ(result("attribution.chain", R"(["h:gold"])")["contributors"][0]["role"], nlohmann::json({{"Custom", "gold"}}));

  auto top = result("attribution.top_contributors", R"({"hash":"h:root"})");
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0]["agent"], "did:key:alice");
  EXPECT_EQ(top[0].size(), 3u);
  EXPECT_EQ(result("attribution.top_contributors", R"({"hash":"h:root","limit":0})"), nlohmann::json::array());
  EXPECT_EQ(result("attribution.top_contributors", R"(["h:root",1])").size(), 1u);
  EXPECT_EQ(result("attribution.top_contributors", R"(["h:root",4294967295])").size(), 2u);
  auto chain30 = result("attribution.top_contributors", R"({"hash":"d0"})");
  EXPECT_EQ(chain30.size(), 4u);
  EXPECT_EQ(chain30[0]["agent"], "did:key:a0");
}

// A custom role's name reached rewards and rankings with only its control
// characters escaped: a zero-width space, a line separator or an unassigned
// code point passed through raw. Both answers write the role's debug text,
// every code point that does not print as \u{hex}.
TEST_F(AttributionMethods, RewardsAndRankingEscapeWhatDoesNotPrintInACustomRole) {
  put({.hash = "h:odd", .agent = "did:key:dave", .role = AgentRole::custom("a\u200bb\u2028c\U0003FFFD")});
  const std::string expected = R"(Custom("a\u{200b}b\u{2028}c\u{3fffd}"))";
  EXPECT_EQ(result("attribution.calculate_rewards", R"(["h:odd",1])")[0]["role"], expected);
  EXPECT_EQ(result("attribution.top_contributors", R"({"hash":"h:odd"})")[0]["role"], expected);
}

TEST(RankByShare, LargestFirstStableInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> shares;
    std::vector<std::size_t> order;
  } cases[] = {
      {{0.2, 0.5, 0.2, 0.1}, {1, 0, 2, 3}},
      {{}, {}},
      {{-0.0, 0.0, -0.0}, {1, 0, 2}},
      // Non-finite shares are written as null and rank as 0.
      {{nan, 0.1, inf, 0.0, -inf}, {1, 0, 2, 3, 4}},
      {{-0.5, 0.0, -0.0}, {1, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonrpc::rank_by_share(c.shares), c.order);
}

TEST_F(AttributionMethods, WitnessStoresAnAttestation) {
  service::testing::LogCapture logs;
  auto w = result("attribution.witness", R"({"hash":"h:root","witness_agent":"auditor-7","payload":{"k":[1]}})");
  // The attestation is logged under the attribution handlers' own target.
  const std::string logged =
      "info corvane_service::handlers::jsonrpc::attribution: attribution.witness: recorded audit attestation "
      "hash=h:root witness_agent=auditor-7 event_type=attestation "
      "witness_braid_id=urn:braid:witness:urn:braid:h:root:auditor-7";
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), logged), lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(w["event_type"], "attestation");
  EXPECT_EQ(w["hash"], "h:root");
  EXPECT_EQ(w["payload"], (nlohmann::json{{"k", {1}}}));
  EXPECT_EQ(w["chain_depth"], 2);
  EXPECT_EQ(w["witness_agent"], "auditor-7");
  EXPECT_EQ(w["witness_braid_id"], "urn:braid:witness:urn:braid:h:root:auditor-7");
  const std::string at = w["witnessed_at"];
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00");

  auto stored = result("braid.get", R"({"id":"urn:braid:witness:urn:braid:h:root:auditor-7"})");
  EXPECT_EQ(stored["was_attributed_to"], "auditor-7");
  EXPECT_EQ(stored["mime_type"], "application/octet-stream");
  EXPECT_EQ(stored["size"], 0);
  EXPECT_TRUE(stored["was_derived_from"].empty());
  EXPECT_EQ(stored["metadata"]["description"], "attestation attestation for h:root");
  EXPECT_EQ(stored["metadata"]["custom"],
            (nlohmann::json{{"attestation_type", "attestation"}, {"attested_braid_id", "urn:braid:h:root"}}));

  auto review = result("attribution.witness", R"(["h:root","did:key:w","review"])");
  EXPECT_TRUE(review["payload"].is_null());
  EXPECT_EQ(result("braid.get", R"(["urn:braid:witness:urn:braid:h:root:did:key:w"])")["metadata"]["description"],
            "review attestation for h:root");

  // The same attestation again: the in-memory store keeps the first.
  auto again = error("attribution.witness", R"(["h:root","did:key:w","review"])");
  EXPECT_EQ(again["code"], -32603);
  EXPECT_EQ(again["message"], "Braid already exists: urn:braid:witness:urn:braid:h:root:did:key:w");
}

TEST_F(AttributionMethods, Refusals) {
  const struct {
    std::string method;
    std::string params;
    std::int64_t code;
    std::string message;  // empty: only the code is checked
  } cases[] = {
      {"attribution.chain", R"({"hash":"h:none"})", -32603, "Braid not found: h:none"},
      {"provenance.lineage", R"({"hash":"h:none"})", -32603, "Braid not found: h:none"},
      {"attribution.calculate_rewards", R"({"hash":"h:none","value":1})", -32603, "Braid not found: h:none"},
      {"attribution.top_contributors", R"({"hash":"h:none"})", -32603, "Braid not found: h:none"},
      {"attribution.witness", R"({"hash":"h:none","witness_agent":"w"})", -32004, "Braid not found for hash: h:none"},
      {"attribution.chain", R"({"hash":"h:root","config":{"max_depth":-1}})", -32602, ""},
      {"attribution.chain", R"({"hash":"h:root","config":{"max_depth":1.5}})", -32602, ""},
      {"attribution.chain", R"({"hash":"h:root","config":{"decay_factor":"0.5"}})", -32602, ""},
      {"attribution.calculate_rewards", R"({"hash":"h:root"})", -32602, "Invalid params: missing field `value`"},
      {"attribution.calculate_rewards", R"(["h:root"])", -32602,
       "Invalid params: invalid length 1, expected struct RewardsParams with 2 elements"},
      {"attribution.calculate_rewards", R"({"hash":"h:root","value":"5"})", -32602, ""},
      {"attribution.top_contributors", R"({"hash":"h:root","limit":null})", -32602, ""},
      {"attribution.witness", R"({"witness_agent":"w"})", -32602, "Invalid params: missing field `hash`"},
      {"attribution.witness", R"({"hash":"h:root","witness_agent":"w","event_type":null})", -32602, ""},
      {"attribution.witness", R"({"hash":"h:root","witness_agent":"w","event_type":3})", -32602, ""},
      {"attribution.witness", R"(["h:root"])", -32602,
       "Invalid params: invalid length 1, expected struct WitnessParams with 4 elements"},
      {"attribution.witness", R"(["h:root","w","e",null,5])", -32602,
       "Invalid params: invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto e = error(c.method, c.params);
    EXPECT_EQ(e["code"], c.code) << c.method << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(e["message"], c.message) << c.method << c.params;
    }
    EXPECT_EQ(e.contains("data"), c.code == -32603) << c.method << c.params;
  }
  // A number beyond the double range is refused with the request text.
  for (std::string params : {R"({"hash":"h:root","value":1e999})", R"(["h:root",{"decay_factor":1e400}])"}) {
    Reply r = client.post_json("/jsonrpc", R"({"jsonrpc":"2.0","method":"attribution.calculate_rewards","params":)" +
                                               params + R"(,"id":1})");
    EXPECT_EQ(r.status, 400u) << params << r.body;
  }
}

}  // namespace
}  // namespace corvane::service::http::testing
