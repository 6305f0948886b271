#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-factory/attribution_calculator.hpp"
#include "memory/limited_allowance.hpp"

namespace corvane::factory {
namespace {

using core::activities::Activity;
using core::activities::ActivityType;
using core::agents::AgentAssociation;
using core::agents::AgentRole;
using core::agents::Did;
using core::braid::Braid;
using core::entities::EntityReference;
using core::memory::unlimited;
using core::types::ContentHash;

// A braid over content `name`, attributed to `agent`, derived from the given
// hashes; built directly, as the attribution engine sees stored braids.
Braid braid(const std::string& name, const std::string& agent, std::vector<std::string> parents = {}) {
  Braid b;
  b.data_hash = ContentHash(name);
  b.id = core::types::BraidId::from_hash(b.data_hash);
  b.was_attributed_to = Did(agent);
  for (auto& p : parents) b.was_derived_from.push_back(EntityReference::by_hash(std::move(p)));
  return b;
}

Braid with_activity(Braid b, std::vector<AgentAssociation> associations, std::optional<double> compute = {}) {
  auto builder = Activity::builder(ActivityType::Kind::Creation);
  for (auto& a : associations) builder = std::move(builder).associated_with(std::move(a));
  builder.tsmk.compute_units = compute;
  b.was_generated_by = std::move(builder).build();
  return b;
}

Braid with_id_parent(Braid b, const char* id) {
  b.was_derived_from.emplace_back(EntityReference::Variant(std::in_place_index<0>, core::types::BraidId(id)));
  return b;
}

BraidsByHash index(std::vector<Braid> braids) {
  BraidsByHash out;
  for (auto& b : braids) {
    auto key = b.data_hash.str();
    out.emplace(std::move(key), std::move(b));
  }
  return out;
}

struct Found {
  std::string agent;
  AgentRole role;
  bool direct;
  std::uint32_t depth;
  friend bool operator==(const Found&, const Found&) = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.agent << "/" << f.role.debug() << "/" << f.direct << "/" << f.depth;
}
std::vector<Found> found(const AttributionChain& c) {
  std::vector<Found> out;
  for (const auto& s : c.contributors) out.push_back({s.agent.str(), s.role, s.direct, s.depth});
  return out;
}
std::vector<double> shares(const AttributionChain& c) {
  std::vector<double> out;
  for (const auto& s : c.contributors) out.push_back(s.share);
  return out;
}

TEST(AttributionSingle, RolesAndShares) {
  const AttributionCalculator calc;

  const auto alone = calc.calculate_single(braid("h", "did:a"), unlimited()).value();
  EXPECT_EQ(found(alone), (std::vector<Found>{{"did:a", AgentRole::creator(), true, 0}}));
  EXPECT_EQ(shares(alone), std::vector<double>{1.0});
  EXPECT_EQ(alone.total_compute, 0.0);
  EXPECT_EQ(alone.entity, EntityReference::by_hash("h"));

  EXPECT_EQ(calc.calculate_single(braid("h", "did:a", {"p"}), unlimited()).value().contributors[0].role,
            AgentRole::transformer());

  // A credited once as Creator (0.4), B as Contributor (0.25).
  const auto ab =
      calc.calculate_single(
              with_activity(braid("h", "did:a"),
                            {{Did("did:a"), AgentRole::creator()}, {Did("did:b"), AgentRole::contributor()}}, 2.5),
              unlimited())
          .value();
  ASSERT_EQ(ab.contributors.size(), 2u);
  EXPECT_NEAR(ab.contributors[0].share, 0.6154, 1e-4);
  EXPECT_NEAR(ab.contributors[1].share, 0.3846, 1e-4);
  EXPECT_EQ(ab.contributors[1].role, AgentRole::contributor());
  EXPECT_EQ(ab.total_compute, 2.5);
  EXPECT_TRUE(ab.is_valid());

  // An unlisted role weighs 0.1, more than Publisher.
  const auto owner = calc.calculate_single(with_activity(braid("h", "did:a"), {{Did("did:a"), AgentRole::publisher()},
                                                                               {Did("did:b"), AgentRole::owner()}}),
                                           unlimited())
                         .value();
  EXPECT_NEAR(owner.contributors[0].share, 0.05 / 0.15, 1e-12);
  EXPECT_NEAR(owner.contributors[1].share, 0.1 / 0.15, 1e-12);

  // The first association decides the attributed agent's role, whoever it
  // names; the attributed agent's own association adds nothing.
  const auto curator = calc.calculate_single(with_activity(braid("h", "did:a"), {{Did("did:b"), AgentRole::curator()},
                                                                                 {Did("did:a"), AgentRole::creator()}}),
                                             unlimited())
                           .value();
  EXPECT_EQ(found(curator), (std::vector<Found>{{"did:a", AgentRole::curator(), true, 0},
                                                {"did:b", AgentRole::curator(), true, 0}}));

  // Custom roles are told apart by their names.
  AttributionConfig custom;
  custom.role_weights = {{AgentRole::custom("x"), 3.0}};
  const AttributionCalculator custom_calc(custom);
  const auto mixed = custom_calc
                         .calculate_single(with_activity(braid("h", "did:a"), {{Did("did:a"), AgentRole::custom("x")},
                                                                               {Did("did:b"), AgentRole::custom("y")}}),
                                           unlimited())
                         .value();
  EXPECT_NEAR(mixed.contributors[0].share, 3.0 / 3.1, 1e-12);
}

TEST(AttributionDerivations, LevelWeightsCompound) {
  AttributionConfig equal;  // every role weighs 0.1
  equal.role_weights.clear();
  const auto ancestors = index({braid("b", "did:b", {"c"}), braid("c", "did:c", {"d"}), braid("d", "did:d")});
  const AttributionCalculator calc(equal);
  const auto chain = calc.calculate_with_derivations(braid("a", "did:a", {"b"}), ancestors, unlimited()).value();
  const auto s = shares(chain);
  ASSERT_EQ(s.size(), 4u);
  const std::vector<double> levels{1, 0.5, 0.125, 0.015625};
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_DOUBLE_EQ(s[i] / s[0], levels[i]) << i;
  EXPECT_EQ(found(chain), (std::vector<Found>{{"did:a", AgentRole::transformer(), true, 0},
                                              {"did:b", AgentRole::transformer(), false, 1},
                                              {"did:c", AgentRole::transformer(), false, 2},
                                              {"did:d", AgentRole::creator(), false, 3}}));
  EXPECT_EQ(chain.max_depth, 3u);
  EXPECT_EQ(chain.inherited_contributors().size(), 3u);
  EXPECT_EQ(chain.direct_contributors().size(), 1u);
}

// Raw (unnormalised) weights of each finding, by reading them back out of a
// chain whose min_share keeps everything: share × sum.
std::vector<double> raw(const AttributionChain& c, double sum) {
  auto s = shares(c);
  for (auto& v : s) v *= sum;
  return s;
}

TEST(AttributionDerivations, WalkShapes) {
  AttributionConfig equal;
  equal.role_weights.clear();
  equal.min_share = 0;
  struct Case {
    std::string name;
    Braid start;
    std::vector<Braid> ancestors;
    std::uint32_t max_depth;
    std::vector<std::string> agents;   // in the order credited
    std::vector<double> raw_weights;   // before normalisation, / 0.1
  };
  const std::vector<Case> cases = {
      {"max depth 0 credits the braid alone", braid("a", "did:a", {"b"}), {braid("b", "did:b")}, 0, {"did:a"}, {1}},
      // A cycle: every braid once, the walk ends at the repeated hash.
      {"cycle", braid("a", "did:a", {"b"}), {braid("b", "did:b", {"a"}), braid("a", "did:a", {"b"})}, 10,
       {"did:a", "did:b"}, {1, 0.5}},
      // One parent found, one not: the found one gets half the child weight.
      {"missing parent", braid("a", "did:a", {"b", "gone"}), {braid("b", "did:b")}, 10, {"did:a", "did:b"},
       {1, 0.25}},
      // Diamond: the grandparent once, along the first parent.
      {"diamond", braid("a", "did:a", {"b", "c"}),
       {braid("b", "did:b", {"d"}), braid("c", "did:c", {"d"}), braid("d", "did:d")}, 10,
       {"did:a", "did:b", "did:d", "did:c"}, {1, 0.25, 0.0625, 0.25}},
      // ById references divide the weight but are never followed.
      {"by id", with_id_parent(braid("a", "did:a", {"b"}), "urn:braid:b"), {braid("b", "did:b")}, 10,
       {"did:a", "did:b"}, {1, 0.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttributionConfig config = equal;
    config.max_depth = c.max_depth;
    const auto chain =
        AttributionCalculator(config).calculate_with_derivations(c.start, index(c.ancestors), unlimited()).value();
    std::vector<std::string> agents;
    for (const auto& s : chain.contributors) agents.push_back(s.agent.str());
    EXPECT_EQ(agents, c.agents);
    double sum = 0;
    for (double w : c.raw_weights) sum += 0.1 * w;
    const auto r = raw(chain, sum);
    ASSERT_EQ(r.size(), c.raw_weights.size());
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(r[i], 0.1 * c.raw_weights[i], 1e-12) << i;
  }
}

TEST(AttributionDerivations, MinShareFilterAndRepeatedAgents) {
  // With the defaults, h0 <- h1 <- h2 <- h3 <- h4; did:a made h0 and h2.
  std::vector<Braid> ancestors;
  for (int i = 1; i < 5; ++i) {
    ancestors.push_back(braid("h" + std::to_string(i), i == 2 ? "did:a" : "did:x" + std::to_string(i),
                              i < 4 ? std::vector<std::string>{"h" + std::to_string(i + 1)} : std::vector<std::string>{}));
  }
  const auto chain = AttributionCalculator()
                         .calculate_with_derivations(braid("h0", "did:a", {"h1"}), index(ancestors), unlimited())
                         .value();
  // Raw shares by level: 0.2, 0.1, 0.025, 0.003125 and, for the Creator at
  // level 4, 0.4 × 0.0009765625 ≈ 0.00039, below 0.001.
  EXPECT_EQ(chain.contributors.size(), 4u);
  EXPECT_EQ(chain.max_depth, 4u);  // the dropped level still counts
  EXPECT_TRUE(chain.is_valid());
  const auto by_agent = chain.aggregate_by_agent();
  EXPECT_DOUBLE_EQ(by_agent.at("did:a"), chain.contributors[0].share + chain.contributors[2].share);
}

TEST(AttributionDerivations, ComputeUnitsWeightedLikeShares) {
  const auto chain = AttributionCalculator()
                         .calculate_with_derivations(with_activity(braid("a", "did:a", {"b"}), {}, 4.0),
                                                     index({with_activity(braid("b", "did:b"), {}, 8.0)}), unlimited())
                         .value();
  EXPECT_DOUBLE_EQ(chain.total_compute, 4.0 + 8.0 * 0.5);
}

// The walk used to nest one call per derivation level; a long chain with a
// large depth limit must not run out of stack.
TEST(AttributionDerivations, MillionLevelChain) {
  // A million levels; a fifth of that under the sanitizers, where each step
  // is many times slower and a recursive walk would overflow far sooner.
#if defined(CORVANE_SANITIZED)
  constexpr std::size_t kLevels = 200'000;
#else
  constexpr std::size_t kLevels = 1'000'000;
#endif
  BraidsByHash ancestors;
  ancestors.reserve(kLevels);
  for (std::size_t i = 1; i < kLevels; ++i) {
    auto b = braid("h" + std::to_string(i), "did:x",
                   i + 1 < kLevels ? std::vector<std::string>{"h" + std::to_string(i + 1)} : std::vector<std::string>{});
    ancestors.emplace(b.data_hash.str(), std::move(b));
  }
  AttributionConfig config;
  config.max_depth = kLevels;
  config.min_share = 0;
  const auto chain = AttributionCalculator(config)
                         .calculate_with_derivations(braid("h0", "did:x", {"h1"}), ancestors, unlimited())
                         .value();
  EXPECT_EQ(chain.contributors.size(), kLevels);
  EXPECT_EQ(chain.max_depth, kLevels - 1);
  EXPECT_EQ(chain.contributors.back().depth, kLevels - 1);
}

TEST(AttributionRewards, Table) {
  auto chain_of = [](std::vector<double> s) {
    AttributionChain c;
    for (std::size_t i = 0; i < s.size(); ++i) c.add_contributor({Did("did:" + std::to_string(i)), s[i], {}, true, 0});
    return c;
  };
  EXPECT_FALSE(chain_of({}).is_valid());
  EXPECT_TRUE(chain_of({0.5, 0.4995}).is_valid());
  EXPECT_FALSE(chain_of({0.5, 0.498}).is_valid());

  for (const auto& bad : {chain_of({}), chain_of({0.5, 0.498})}) {
    const auto r = calculate_rewards(bad, 100, unlimited());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Attribution error: Attribution chain is not normalized");
  }
  const auto r = calculate_rewards(chain_of({0.6, 0.4}), 100, unlimited()).value();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, Did("did:0"));
  EXPECT_DOUBLE_EQ(r[0].second, 60.0);
  EXPECT_DOUBLE_EQ(r[1].second, 40.0);

  auto empty = chain_of({});
  empty.normalize();
  EXPECT_TRUE(empty.contributors.empty());
  auto zero = chain_of({0, 0});
  zero.normalize();
  EXPECT_EQ(shares(zero), (std::vector<double>{0, 0}));
}

TEST(AttributionConfigCodec, CompactRoundTripAndLimits) {
  AttributionConfig config;
  config.role_weights[AgentRole::custom("reviewer")] = 0.7;
  config.max_depth = 4;
  const auto bytes = core::encoding::to_compact(config);
  const auto back = core::encoding::from_compact<AttributionConfig>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->role_weights, config.role_weights);
  EXPECT_EQ(back->max_depth, 4u);
  EXPECT_EQ(back->decay_factor, 0.5);
  EXPECT_EQ(AttributionConfig{}.weight_for_role(AgentRole::validator()), 0.1);

  // Two entries for one role: the later wins.
  core::encoding::compact::Bytes twice;
  core::encoding::compact::Writer w(twice);
  w.varint(2);
  core::encoding::Codec<AgentRole>::encode(w, AgentRole::creator());
  w.f64(1.0);
  core::encoding::Codec<AgentRole>::encode(w, AgentRole::creator());
  w.f64(2.0);
  w.f64(0.5);
  auto prefix = twice;
  w.varint(7);
  w.f64(0.1);
  const auto later = core::encoding::from_compact<AttributionConfig>(twice);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->role_weights.at(AgentRole::creator()), 2.0);

  // A depth beyond 32 bits is refused.
  core::encoding::compact::Writer w2(prefix);
  w2.varint(std::uint64_t{1} << 32);
  w2.f64(0.1);
  const auto too_deep = core::encoding::from_compact<AttributionConfig>(prefix);
  EXPECT_FALSE(too_deep.has_value());
}

TEST(AttributionChainCodec, JsonKeysInFieldOrder) {
  AttributionChain c;
  c.entity = EntityReference::by_hash("h");
  c.add_contributor({Did("did:a"), 1.0, AgentRole::creator(), true, 0});
  EXPECT_EQ(core::encoding::to_json_text(c),
            R"({"entity":{"data_hash":"h"},"contributors":[{"agent":"did:a","share":1.0,"role":"Creator","direct":true,"depth":0}],"total_compute":0.0,"max_depth":0})");
}

// An ancestry two levels deep and 60 wide, every braid with a generating
// activity naming several agents.
struct WideAncestry {
  Braid root;
  BraidsByHash ancestors;
};
WideAncestry wide_ancestry() {
  const auto agents = [](const std::string& of) {
    return std::vector<AgentAssociation>{{Did("did:key:maker-" + of), AgentRole::creator()},
                                         {Did("did:key:helper-" + of), AgentRole::contributor()},
                                         {Did("did:key:checker-" + of), AgentRole::validator()}};
  };
  std::vector<std::string> parents;
  std::vector<Braid> all;
  for (int p = 0; p < 60; ++p) {
    const std::string name = "p" + std::to_string(p);
    parents.push_back(name);
    all.push_back(with_activity(braid(name, "did:key:" + name, {name + "g"}), agents(name)));
    all.push_back(with_activity(braid(name + "g", "did:key:" + name + "g"), agents(name + "g")));
  }
  Braid root = with_activity(braid("root", "did:key:root", parents), agents("root"));
  all.push_back(root);
  return {root, index(std::move(all))};
}

struct CalculationCase {
  const char* name;
  bool walks;  // keeps a visited set and a stack while it builds
  tl::expected<AttributionChain, FactoryError> (*run)(const WideAncestry&, core::memory::Allowance&);
};

const CalculationCase kCalculationCases[] = {
    {"single", false, [](const WideAncestry& w, core::memory::Allowance& a) {
       return AttributionCalculator().calculate_single(w.root, a);
     }},
    {"with derivations", true, [](const WideAncestry& w, core::memory::Allowance& a) {
       return AttributionCalculator().calculate_with_derivations(w.root, w.ancestors, a);
     }},
};

// A chain grew with the breadth and depth of the ancestry before anything
// was charged. Under an allowance it answers the same chain, keeps taken at
// least what the chain holds (and nothing of the walk's visited set or
// stack), and stops with budget_spent, everything given back, when the
// allowance is too small.
TEST(AttributionAllowance, ChainsTakeWhatTheyHoldAndStopWhenSpent) {
  const WideAncestry ancestry = wide_ancestry();
  for (const auto& c : kCalculationCases) {
    SCOPED_TRACE(c.name);
    core::memory::testing::LimitedAllowance counted;
    const auto plain = c.run(ancestry, unlimited());
    const auto chain = c.run(ancestry, counted);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(chain.has_value()) << chain.error();
    EXPECT_EQ(core::encoding::to_json_text(*chain), core::encoding::to_json_text(*plain));
    const std::size_t held = core::braid::footprint(*chain, core::braid::Texts::Owned);
    EXPECT_GE(counted.taken(), held);
    EXPECT_LE(counted.taken(), held + 256);  // the chain's own block rounding at most
    if (c.walks) {
      EXPECT_GT(counted.peak(), counted.taken()) << "the walk's bookkeeping is given back";
    }

    for (const std::size_t limit : {std::size_t{0}, counted.peak() / 3, counted.peak() - 1}) {
      core::memory::testing::LimitedAllowance small(limit);
      const auto refused = c.run(ancestry, small);
      ASSERT_FALSE(refused.has_value()) << limit;
      EXPECT_EQ(refused.error(), FactoryError::budget_spent());
      EXPECT_TRUE(small.refused());
      EXPECT_EQ(small.taken(), 0u);
      EXPECT_FALSE(small.over_returned());
    }
  }
}

// Rewards are built whole from a chain: taken for first, refused whole.
TEST(AttributionAllowance, RewardsAreTakenForBeforeTheyAreBuilt) {
  const WideAncestry ancestry = wide_ancestry();
  const AttributionChain chain =
      AttributionCalculator().calculate_with_derivations(ancestry.root, ancestry.ancestors, unlimited()).value();
  core::memory::testing::LimitedAllowance counted;
  const auto rewards = calculate_rewards(chain, 100.0, counted);
  ASSERT_TRUE(rewards.has_value());
  EXPECT_EQ(rewards->size(), chain.contributors.size());
  EXPECT_GE(counted.taken(), core::braid::footprint(*rewards, core::braid::Texts::Owned));
  core::memory::testing::LimitedAllowance small(counted.taken() - 1);
  EXPECT_EQ(calculate_rewards(chain, 100.0, small).error(), FactoryError::budget_spent());
  EXPECT_EQ(small.taken(), 0u);
}

// Agent contributions run many chains at once on a pool against one
// allowance: every chain's takes must land, none lost to a race.
TEST(AttributionAllowance, ChainsOnSeveralThreadsShareOneAllowance) {
  const WideAncestry ancestry = wide_ancestry();
  core::memory::testing::LimitedAllowance one;
  const auto alone = AttributionCalculator().calculate_with_derivations(ancestry.root, ancestry.ancestors, one);
  ASSERT_TRUE(alone.has_value());
  core::memory::testing::LimitedAllowance shared;
  std::vector<AttributionChain> chains(8);
  {
    std::vector<std::jthread> threads;
    for (auto& out : chains) {
      threads.emplace_back([&] {
        out = AttributionCalculator().calculate_with_derivations(ancestry.root, ancestry.ancestors, shared).value();
      });
    }
  }
  EXPECT_EQ(shared.taken(), 8 * one.taken());
  EXPECT_FALSE(shared.over_returned());
}

}  // namespace
}  // namespace corvane::factory
