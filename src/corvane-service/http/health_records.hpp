#pragma once

// The bodies of the HTTP health endpoints. Written straight to text in
// declaration order; a member that is absent is left out, never null.
// Nothing reads them back.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane-core/encoding/record.hpp"

namespace corvane::service::http {

// The store probe: whether the store counted, its count, its backend name.
struct StoreStatus {
  bool available = false;
  std::uint64_t braid_count = 0;
  std::string backend;
};

// The reachability of one peer: its endpoint's display text, when it last
// answered (RFC 3339 UTC), or why it did not.
struct AmbrelStatus {
  bool connected = false;
  std::optional<std::string> address;
  std::optional<std::string> last_seen;
  std::optional<std::string> error;
};

// The peers of the detailed answer. `session_events` is never probed.
struct IntegrationStatus {
  std::optional<AmbrelStatus> signing;
  std::optional<AmbrelStatus> session_events;
  std::optional<AmbrelStatus> anchoring;
  std::optional<AmbrelStatus> discovery;
  std::optional<AmbrelStatus> compute;
};

// "healthy", "degraded" or "unhealthy"; the service's version and name;
// uptime only when the state carries self-knowledge; integrations only in
// the detailed answer.
struct HealthResponse {
  std::string status;
  std::string version;
  std::string service;
  std::optional<std::uint64_t> uptime_secs;
  StoreStatus store;
  std::optional<IntegrationStatus> integrations;
};

}  // namespace corvane::service::http

template <>
struct corvane::core::encoding::Record<corvane::service::http::StoreStatus> {
  using T = corvane::service::http::StoreStatus;
  static constexpr std::string_view name = "StoreStatus";
  static constexpr auto fields = std::make_tuple(field("available", &T::available),
                                                 field("braid_count", &T::braid_count), field("backend", &T::backend));
};

template <>
struct corvane::core::encoding::Record<corvane::service::http::AmbrelStatus> {
  using T = corvane::service::http::AmbrelStatus;
  using Text = std::optional<std::string>;
  static constexpr std::string_view name = "AmbrelStatus";
  static constexpr auto fields = std::make_tuple(field("connected", &T::connected),
                                                 field("address", &T::address).omit_when(is_absent<Text>),
                                                 field("last_seen", &T::last_seen).omit_when(is_absent<Text>),
                                                 field("error", &T::error).omit_when(is_absent<Text>));
};

template <>
struct corvane::core::encoding::Record<corvane::service::http::IntegrationStatus> {
  using T = corvane::service::http::IntegrationStatus;
  using S = std::optional<corvane::service::http::AmbrelStatus>;
  static constexpr std::string_view name = "IntegrationStatus";
  static constexpr auto fields = std::make_tuple(field("signing", &T::signing).omit_when(is_absent<S>),
                                                 field("session_events", &T::session_events).omit_when(is_absent<S>),
                                                 field("anchoring", &T::anchoring).omit_when(is_absent<S>),
                                                 field("discovery", &T::discovery).omit_when(is_absent<S>),
                                                 field("compute", &T::compute).omit_when(is_absent<S>));
};

template <>
struct corvane::core::encoding::Record<corvane::service::http::HealthResponse> {
  using T = corvane::service::http::HealthResponse;
  static constexpr std::string_view name = "HealthResponse";
  static constexpr auto fields = std::make_tuple(
      field("status", &T::status), field("version", &T::version), field("service", &T::service),
      field("uptime_secs", &T::uptime_secs).omit_when(is_absent<std::optional<std::uint64_t>>),
      field("store", &T::store),
      field("integrations", &T::integrations).omit_when(is_absent<std::optional<corvane::service::http::IntegrationStatus>>));
};
