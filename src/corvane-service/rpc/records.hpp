#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/agents/agent_role.hpp"
#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-core/types/content_hash.hpp"

namespace corvane::service::rpc {

// What a peer asks to be recorded as a braid. Only the content hash, MIME
// type, size and metadata are taken: the service attributes the braid to
// its own agent and records no activity or derivation a peer merely claims.
struct CreateBraidRequest {
  core::types::ContentHash data_hash;
  std::string mime_type;
  std::uint64_t size = 0;
  core::agents::Did attributed_to;
  std::optional<core::activities::Activity> activity;
  std::vector<core::entities::EntityReference> derived_from;
  std::optional<core::types::BraidMetadata> metadata;
};

// A window of generation times, both ends included (nanoseconds since the
// Unix epoch).
struct TimeRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// One contributor of an attributed braid and what it earns.
struct RewardShare {
  core::agents::Did agent;
  double share = 0;
  double reward = 0;
  core::agents::AgentRole role;
};

// The sum of one agent's shares over its braids.
struct AgentContributions {
  core::agents::Did agent;
  std::uint64_t braid_count = 0;
  double total_share = 0;
  std::vector<std::string> braid_ids;
};

// The answer of health_check.
struct HealthStatus {
  std::string status;
  std::string store_status;
  std::uint64_t braid_count = 0;
  std::string version;
};

// The answer of status.
struct ServiceStatus {
  bool running = true;
  std::uint64_t uptime_secs = 0;
  std::uint64_t braid_count = 0;
  std::string store_backend;
  std::string version;
};

}  // namespace corvane::service::rpc

namespace corvane::core::encoding {

template <>
struct Record<service::rpc::CreateBraidRequest> {
  using T = service::rpc::CreateBraidRequest;
  static constexpr std::string_view name = "CreateBraidRequest";
  static constexpr auto fields = std::make_tuple(
      field("data_hash", &T::data_hash), field("mime_type", &T::mime_type), field("size", &T::size),
      field("attributed_to", &T::attributed_to), field("activity", &T::activity),
      field("derived_from", &T::derived_from), field("metadata", &T::metadata));
};
template <>
struct Record<service::rpc::TimeRange> {
  using T = service::rpc::TimeRange;
  static constexpr std::string_view name = "TimeRange";
  static constexpr auto fields = std::make_tuple(field("start", &T::start), field("end", &T::end));
};
template <>
struct Record<service::rpc::RewardShare> {
  using T = service::rpc::RewardShare;
  static constexpr std::string_view name = "RewardShare";
  static constexpr auto fields = std::make_tuple(field("agent", &T::agent), field("share", &T::share),
                                                 field("reward", &T::reward), field("role", &T::role));
};
template <>
struct Record<service::rpc::AgentContributions> {
  using T = service::rpc::AgentContributions;
  static constexpr std::string_view name = "AgentContributions";
  static constexpr auto fields = std::make_tuple(field("agent", &T::agent), field("braid_count", &T::braid_count),
                                                 field("total_share", &T::total_share),
                                                 field("braid_ids", &T::braid_ids));
};
template <>
struct Record<service::rpc::HealthStatus> {
  using T = service::rpc::HealthStatus;
  static constexpr std::string_view name = "HealthStatus";
  static constexpr auto fields = std::make_tuple(field("status", &T::status), field("store_status", &T::store_status),
                                                 field("braid_count", &T::braid_count), field("version", &T::version));
};
template <>
struct Record<service::rpc::ServiceStatus> {
  using T = service::rpc::ServiceStatus;
  static constexpr std::string_view name = "ServiceStatus";
  static constexpr auto fields = std::make_tuple(field("running", &T::running), field("uptime_secs", &T::uptime_secs),
                                                 field("braid_count", &T::braid_count),
                                                 field("store_backend", &T::store_backend), field("version", &T::version));
};

}  // namespace corvane::core::encoding
