/*
 * Holds the JSON shapes of the attribution routes and declares the router that serves them. Both
 * handlers compute a braid's attribution chain from the path hash and turn each contributor into
 * one record, adding up a total on the way. The Record specializations at the end pair each member
 * with its JSON key; bodies are read and answers written through them, so a struct and its field
 * list change together.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane-core/encoding/record.hpp"
#include "corvane-service/http/router.hpp"

namespace corvane::service::app {
// Declared only: a shared_ptr parameter needs no complete type here.
struct AppState;
}

namespace corvane::service::rest {

// One contributor of GET "/attribution/{hash}"; "role" is the role's debug
// text (Creator, Custom("gold")).
struct ContributorInfo {
  // get_attribution fills the members by position, so their order must not change alone: agent and
  // role are both texts and would swap unnoticed.
  std::string agent;
  double share = 0.0;
  std::string role;
  bool direct = false;
  std::uint32_t depth = 0;
};

struct AttributionResponse {
  std::string entity_hash;  // the path text, unchanged
  std::vector<ContributorInfo> contributors;
  // Summed from -0.0, so an answer without contributors keeps -0.0.
  double total_shares = 0.0;
  std::uint32_t max_depth = 0;
};

// Body of POST "/attribution/{hash}/rewards"; [value] is read by position.
struct RewardRequest {
  double total_value = 0.0;
};

struct AgentReward {
  std::string agent;
  double share = 0.0;
  double reward = 0.0;
};

struct RewardResponse {
  std::string entity_hash;
  std::vector<AgentReward> rewards;
  // Added up from the rewards, not copied from the request: a total_value of 200 over shares 0.5
  // and 0.25 gives 100 and 50, so 150 here.
  double total_distributed = 0.0;
};

// GET "/attribution/{hash}" and POST "/attribution/{hash}/rewards", relative
// to the REST prefix, over the chain of the default attribution settings.
// A hash nothing is stored under is an engine failure (500).
[[nodiscard]] http::Router attribution_routes(std::shared_ptr<const app::AppState> state);

}  // namespace corvane::service::rest

// An explicit specialization must be declared before its first use, so these stand in the header,
// ahead of the handlers that read or write the records.
template <>
struct corvane::core::encoding::Record<corvane::service::rest::ContributorInfo> {
  using T = corvane::service::rest::ContributorInfo;
  static constexpr std::string_view name = "ContributorInfo";
  static constexpr auto fields = std::make_tuple(field("agent", &T::agent), field("share", &T::share),
                                                 field("role", &T::role), field("direct", &T::direct),
                                                 field("depth", &T::depth));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::AttributionResponse> {
  using T = corvane::service::rest::AttributionResponse;
  static constexpr std::string_view name = "AttributionResponse";
  static constexpr auto fields =
      std::make_tuple(field("entity_hash", &T::entity_hash), field("contributors", &T::contributors),
                      field("total_shares", &T::total_shares), field("max_depth", &T::max_depth));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::RewardRequest> {
  using T = corvane::service::rest::RewardRequest;
  static constexpr std::string_view name = "RewardRequest";
  static constexpr auto fields = std::make_tuple(field("total_value", &T::total_value));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::AgentReward> {
  using T = corvane::service::rest::AgentReward;
  static constexpr std::string_view name = "AgentReward";
  static constexpr auto fields =
      std::make_tuple(field("agent", &T::agent), field("share", &T::share), field("reward", &T::reward));
};

template <>
struct corvane::core::encoding::Record<corvane::service::rest::RewardResponse> {
  using T = corvane::service::rest::RewardResponse;
  static constexpr std::string_view name = "RewardResponse";
  static constexpr auto fields = std::make_tuple(field("entity_hash", &T::entity_hash),
                                                 field("rewards", &T::rewards),
                                                 field("total_distributed", &T::total_distributed));
};
