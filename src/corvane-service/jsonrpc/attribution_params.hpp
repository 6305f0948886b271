#pragma once

// The params records of the attribution methods: an object by exact member
// names (others skipped) or an array by position.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-factory/attribution_config.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"

namespace corvane::service::jsonrpc {

// The caller's part of the attribution settings; a member absent or null is
// not given.
struct ChainConfigOverride {
  std::optional<std::uint32_t> max_depth;
  std::optional<double> decay_factor;
};

// "attribution.chain".
struct ChainParams {
  core::types::ContentHash hash;
  std::optional<ChainConfigOverride> config;
};

// "attribution.calculate_rewards".
struct RewardsParams {
  core::types::ContentHash hash;
  double value = 0.0;
};

// "attribution.top_contributors": at most `limit` contributors, 10 when
// absent; null is refused.
struct TopContributorsParams {
  static constexpr std::uint32_t kDefaultLimit = 10;
  core::types::ContentHash hash;
  std::uint32_t limit = kDefaultLimit;
};

// "attribution.witness": the event type is "attestation" when absent (null
// is refused), the payload null when absent.
struct WitnessParams {
  core::types::ContentHash hash;
  std::string witness_agent;
  std::string event_type;
  nlohmann::json payload;
};

[[nodiscard]] std::string default_event_type();

// The default settings with the caller's maximum depth and decay factor,
// both taken as given; it cannot fail. Any depth is safe: the walk visits
// each stored braid at most once, so no depth asks for more work than the
// braids there are. Any decay factor is used unchanged, 0, negative, above
// 1 or not finite: it only changes the shares, and a share that is not a
// finite number is answered as null. Role weights and the minimum share
// always keep their defaults.
[[nodiscard]] factory::AttributionConfig merge_attribution_config(const std::optional<ChainConfigOverride>& override_);

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::ChainConfigOverride> {
  using T = corvane::service::jsonrpc::ChainConfigOverride;
  static constexpr std::string_view name = "ChainConfigOverride";
  static constexpr auto fields = std::make_tuple(field("max_depth", &T::max_depth).with_default(),
                                                 field("decay_factor", &T::decay_factor).with_default());
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::ChainParams> {
  using T = corvane::service::jsonrpc::ChainParams;
  static constexpr std::string_view name = "ChainParams";
  static constexpr auto fields = std::make_tuple(field("hash", &T::hash), field("config", &T::config).with_default());
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::RewardsParams> {
  using T = corvane::service::jsonrpc::RewardsParams;
  static constexpr std::string_view name = "RewardsParams";
  static constexpr auto fields = std::make_tuple(field("hash", &T::hash), field("value", &T::value));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::TopContributorsParams> {
  using T = corvane::service::jsonrpc::TopContributorsParams;
  static constexpr std::string_view name = "TopContributorsParams";
  static constexpr auto fields = std::make_tuple(
      field("hash", &T::hash), field("limit", &T::limit).with_default([] { return T::kDefaultLimit; }));
};

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::WitnessParams> {
  using T = corvane::service::jsonrpc::WitnessParams;
  static constexpr std::string_view name = "WitnessParams";
  static constexpr auto fields = std::make_tuple(
      field("hash", &T::hash), field("witness_agent", &T::witness_agent),
      field("event_type", &T::event_type).with_default([] { return corvane::service::jsonrpc::default_event_type(); }),
      field("payload", &T::payload).with_default());
};
