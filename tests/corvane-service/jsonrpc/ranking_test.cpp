// The order of "top contributors" with several contributors: greatest share
// first, equal shares in chain order; over JSON-RPC and the typed RPC alike.
#include <algorithm>

#include <boost/asio/thread_pool.hpp>

#include "../rpc_harness.hpp"
#include "corvane-service/jsonrpc/attribution_methods.hpp"
#include "corvane-service/rpc/server.hpp"
#include "engine_fixture.hpp"

namespace corvane::service::http::testing {
namespace {

using core::agents::AgentRole;

// "t:team" was made by five agents together, credited in this order as
// Publisher, Contributor, Creator, Contributor and Creator: the chain lists
// the smallest share first and holds two pairs of equal shares.
class TopContributors : public EngineService {
 protected:
  void SetUp() override {
    using core::agents::AgentAssociation;
    using core::agents::Did;
    auto activity = core::activities::Activity::builder(core::activities::ActivityType::Kind::Creation)
                        .associated_with(AgentAssociation(Did("did:key:alice"), AgentRole::publisher()))
                        .associated_with(AgentAssociation(Did("did:key:bob"), AgentRole::contributor()))
                        .associated_with(AgentAssociation(Did("did:key:carol"), AgentRole::creator()))
                        .associated_with(AgentAssociation(Did("did:key:dave"), AgentRole::contributor()))
                        .associated_with(AgentAssociation(Did("did:key:erin"), AgentRole::creator()))
                        .build();
    put(core::braid::Braid::builder()
            .data_hash("t:team")
            .mime_type("text/plain")
            .with_size(5)
            .attributed_to(Did("did:key:alice"))
            .generated_by(std::move(activity))
            .build()
            .value());
  }

  struct Entry {
    std::string agent;
    double share;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The entries stably sorted by share, greatest first, cut at `limit`;
  // the chain must be worth sorting: not in order already, with ties.
  static std::vector<Entry> ranked(std::vector<Entry> chain, std::uint32_t limit) {
    EXPECT_EQ(chain.size(), 5u);
    EXPECT_FALSE(std::ranges::is_sorted(chain, std::ranges::greater{}, &Entry::share));
    std::vector<double> shares;
    for (const auto& e : chain) shares.push_back(e.share);
    std::ranges::sort(shares);
    EXPECT_NE(std::ranges::adjacent_find(shares), shares.end());
    std::ranges::stable_sort(chain, std::ranges::greater{}, &Entry::share);
    if (chain.size() > limit) chain.resize(limit);
    return chain;
  }
};

TEST_F(TopContributors, GreatestShareFirstAndEqualSharesInChainOrder) {
  boost::asio::thread_pool pool(1);
  const auto server = rpc::CorvaneServer::from_app_state(fx.state, pool.get_executor());
  const core::types::ContentHash hash("t:team");

  // Each front end against its own chain, in chain order.
  std::vector<Entry> json_chain;
  const auto chain_answer = result("attribution.chain", R"({"hash":"t:team"})");
  for (const auto& c : chain_answer["contributors"]) json_chain.push_back({c["agent"], c["share"]});
  auto typed_chain_answer = service::testing::run_sync(
      server.attribution_chain(hash, factory::AttributionConfig{}, core::memory::unlimited()));
  ASSERT_TRUE(typed_chain_answer) << typed_chain_answer.error();
  std::vector<Entry> typed_chain;
  for (const auto& c : typed_chain_answer->contributors) typed_chain.push_back({c.agent.str(), c.share});

  for (std::uint32_t limit : {1u, 3u, 5u, 9u}) {
    SCOPED_TRACE(limit);
    std::vector<Entry> got;
    const auto top = result("attribution.top_contributors", R"({"hash":"t:team","limit":)" + std::to_string(limit) + "}");
    for (const auto& c : top) got.push_back({c["agent"], c["share"]});
    EXPECT_EQ(got, ranked(json_chain, limit));

    auto typed = service::testing::run_sync(server.top_contributors(hash, limit, core::memory::unlimited()));
    ASSERT_TRUE(typed) << typed.error();
    std::vector<Entry> typed_got;
    for (const auto& r : *typed) {
      typed_got.push_back({r.agent.str(), r.share});
      EXPECT_EQ(r.reward, 0.0);
    }
    EXPECT_EQ(typed_got, ranked(typed_chain, limit));
  }
  pool.join();
}

}  // namespace
}  // namespace corvane::service::http::testing
