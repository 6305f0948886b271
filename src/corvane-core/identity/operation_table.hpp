#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::core::identity {

// How the service's JSON-RPC methods depend on each other and what they
// cost, for planners, orchestrators and AI agents. The tables are constants
// of the program; the functions hand out views of them.

// Cost classes.
inline constexpr std::string_view kCostLow = "low";
inline constexpr std::string_view kCostMedium = "medium";
inline constexpr std::string_view kCostHigh = "high";

struct OperationDependency {
  std::string_view method;
  std::span<const std::string_view> depends_on;  // method names; at most one
  std::string_view cost;                         // a cost class
  std::uint32_t latency_ms = 0;                  // expected latency
};

// One row per JSON-RPC method (40), in a fixed order.
[[nodiscard]] std::vector<OperationDependency> operation_dependencies();

// (method domain, cost class): 14 pairs; the domain is the part of a method
// name before the first ".". "auth" and "lifecycle" have none.
[[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> cost_estimates();

// (plain-language phrase, method name): 24 pairs.
[[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> semantic_mappings();

}  // namespace corvane::core::identity
