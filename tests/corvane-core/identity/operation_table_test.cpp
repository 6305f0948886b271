/*
 * Checks the operation tables against the JSON-RPC method list: the dependency rows, the cost
 * estimates for each domain and the phrases that map to methods. Each test looks names up in one
 * shared set built from kJsonRpcMethods, so a table entry whose method was renamed or dropped
 * shows up as a failed lookup. Exact counts and a few fixed positions also pin the size and order
 * of each table. Nothing here changes the tables, so the tests may run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "corvane-core/identity/method_names.hpp"
#include "corvane-core/identity/operation_table.hpp"

namespace corvane::core::identity {
namespace {

// Holds views, not copies, so the text behind kJsonRpcMethods must outlive the set. A repeated
// name collapses into one entry and lowers the size.
const std::set<std::string_view> kMethods(kJsonRpcMethods.begin(), kJsonRpcMethods.end());

TEST(OperationTable, MethodListHasFortyDistinctLowerCaseNames) {
  EXPECT_EQ(kMethods.size(), 40u);
  for (std::string_view m : kJsonRpcMethods) {
    const auto dot = m.find('.');
    // A missing dot gives npos, the largest size_t, which would pass the greater-than-zero check
    // below, so it needs its own check.
    EXPECT_NE(dot, std::string_view::npos) << m;
    EXPECT_GT(dot, 0u) << m;
    EXPECT_FALSE(std::any_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << m;
  }
}

TEST(OperationTable, OneRowPerMethodWithKnownDependencies) {
  const auto rows = operation_dependencies();
  ASSERT_EQ(rows.size(), 40u);
  std::set<std::string_view> seen;
  std::size_t with_dependency = 0;
  for (const auto& row : rows) {
    EXPECT_TRUE(kMethods.contains(row.method)) << row.method;
    // insert answers false for a name already present, which catches a second row for the same
    // method.
    EXPECT_TRUE(seen.insert(row.method).second) << "twice: " << row.method;
    // The chain walk in RowContents follows only depends_on[0], so it relies on this limit of one
    // dependency.
    EXPECT_LE(row.depends_on.size(), 1u) << row.method;
    for (std::string_view dep : row.depends_on) EXPECT_TRUE(kMethods.contains(dep)) << dep;
    EXPECT_TRUE(row.cost == "low" || row.cost == "medium" || row.cost == "high") << row.method;
    if (!row.depends_on.empty()) ++with_dependency;
  }
  // The loop shows that no row is foreign; this equality also shows that no method lacks a row.
  EXPECT_EQ(seen, kMethods);
  EXPECT_EQ(with_dependency, 16u);
  EXPECT_EQ(rows.front().method, "braid.create");
  EXPECT_EQ(rows.back().method, "auth.peer_info");
}

TEST(OperationTable, RowContents) {
  std::map<std::string_view, OperationDependency> by_method;
  for (const auto& row : operation_dependencies()) by_method.emplace(row.method, row);
  struct Case {
    std::string_view method;
    std::string_view dependency;  // empty: none
    std::string_view cost;
    std::uint32_t latency_ms;
  };
  const Case cases[] = {
      {"braid.create", "", "low", 2},
      {"braid.query", "", "medium", 10},
      {"braid.commit", "braid.create", "medium", 15},
      {"anchoring.anchor", "braid.create", "high", 50},
      {"attribution.calculate_rewards", "attribution.chain", "high", 60},
      {"attribution.chain", "braid.create", "high", 50},
      {"compression.create_meta_braid", "compression.compress_session", "medium", 20},
      {"compression.compress_session", "braid.create", "high", 40},
      {"contribution.record_dehydration", "", "medium", 8},
      {"pipeline.attribute", "braid.create", "medium", 25},
      {"composition.quorin_health", "", "low", 10},
      {"trust.event", "braid.create", "medium", 5},
      // Zero latencies are real values.
      {"health.liveness", "", "low", 0},
      {"capability.list", "", "low", 0},
      {"auth.peer_info", "", "low", 0},
  };
  for (const auto& c : cases) {
    // Must stop here when the row is missing, since at() below would throw.
    ASSERT_TRUE(by_method.contains(c.method)) << c.method;
    const auto& row = by_method.at(c.method);
    if (c.dependency.empty()) {
      EXPECT_TRUE(row.depends_on.empty()) << c.method;
    } else {
      ASSERT_EQ(row.depends_on.size(), 1u) << c.method;
      EXPECT_EQ(row.depends_on[0], c.dependency) << c.method;
    }
    EXPECT_EQ(row.cost, c.cost) << c.method;
    EXPECT_EQ(row.latency_ms, c.latency_ms) << c.method;
  }
  // Dependency chains are at most two steps long.
  for (const auto& [method, row] : by_method) {
    std::size_t steps = 0;
    // Follows the single dependency until a row has none: attribution.calculate_rewards goes to
    // attribution.chain, then to braid.create, which makes two steps.
    for (const auto* r = &row; !r->depends_on.empty(); r = &by_method.at(r->depends_on[0])) {
      // The assertion also ends the walk if rows ever depend on each other in a circle.
      ASSERT_LT(++steps, 3u) << method;
    }
  }
}

TEST(OperationTable, CostEstimatesAndSemanticMappings) {
  const auto costs = cost_estimates();
  ASSERT_EQ(costs.size(), 14u);
  std::set<std::string_view> domains;
  // The domain is the part before the first dot, so braid.create gives braid.
  for (std::string_view m : kJsonRpcMethods) domains.insert(m.substr(0, m.find('.')));
  std::set<std::string_view> costed;
  for (const auto& [domain, cost] : costs) {
    EXPECT_TRUE(domains.contains(domain)) << domain;
    EXPECT_TRUE(costed.insert(domain).second) << domain;
    EXPECT_TRUE(cost == "low" || cost == "medium" || cost == "high") << domain;
  }
  // A domain may go without an estimate: auth has a method, auth.peer_info, but no cost.
  EXPECT_FALSE(costed.contains("auth"));
  EXPECT_FALSE(costed.contains("lifecycle"));
  // The set checks above accept any order; these fixed indexes pin it.
  EXPECT_EQ(costs[0], (std::pair<std::string_view, std::string_view>{"braid", "low"}));
  EXPECT_EQ(costs[3], (std::pair<std::string_view, std::string_view>{"attribution", "high"}));
  EXPECT_EQ(costs[13], (std::pair<std::string_view, std::string_view>{"tools", "low"}));

  const auto phrases = semantic_mappings();
  ASSERT_EQ(phrases.size(), 24u);
  std::set<std::string_view> seen;
  for (const auto& [phrase, method] : phrases) {
    // Only phrases must be distinct; several may lead to the same method.
    EXPECT_TRUE(seen.insert(phrase).second) << phrase;
    EXPECT_TRUE(kMethods.contains(method)) << method;
  }
  EXPECT_EQ(phrases[9], (std::pair<std::string_view, std::string_view>{"export as PROV-O", "provenance.export_provo"}));
  EXPECT_EQ(phrases[23], (std::pair<std::string_view, std::string_view>{"run a tool", "tools.call"}));
}

}  // namespace
}  // namespace corvane::core::identity
