#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/config/duration_secs.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/identity/capability.hpp"

namespace corvane::core::config {

// The capabilities an instance asks of its family by default: signing,
// anchoring, session events.
[[nodiscard]] std::vector<identity::Capability> default_required_capabilities();
// The capabilities it offers by default: the custom "attribution" and
// "provenance".
[[nodiscard]] std::vector<identity::Capability> default_offered_capabilities();

// The [network] section: where the instance listens, what it needs from and
// offers to its family, and how it finds discovery. Texts are held as given;
// nothing checks address forms or repeated capabilities.
struct NetworkConfig {
  std::optional<std::string> rpc_listen;
  std::optional<std::string> rest_listen;
  std::vector<identity::Capability> required_capabilities = default_required_capabilities();
  std::vector<identity::Capability> offered_capabilities = default_offered_capabilities();
  std::optional<std::string> discovery_bootstrap;
  Duration connection_timeout{10};
  std::uint32_t discovery_retries = 3;

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

}  // namespace corvane::core::config

// A [network] section that is present but leaves out a capability list gets
// an empty list, not the default one.
template <>
struct corvane::core::encoding::Record<corvane::core::config::NetworkConfig> {
  using N = corvane::core::config::NetworkConfig;
  static constexpr std::string_view name = "NetworkConfig";
  static constexpr auto fields =
      std::make_tuple(field("rpc_listen", &N::rpc_listen), field("rest_listen", &N::rest_listen),
                      field("required_capabilities", &N::required_capabilities).with_default(),
                      field("offered_capabilities", &N::offered_capabilities).with_default(),
                      field("discovery_bootstrap", &N::discovery_bootstrap),
                      field<corvane::core::config::DurationSecs>("connection_timeout", &N::connection_timeout),
                      field("discovery_retries", &N::discovery_retries));
};
