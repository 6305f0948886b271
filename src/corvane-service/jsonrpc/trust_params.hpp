#pragma once

// The params record of "trust.event": an object by exact member names
// (others skipped) or an array of one to three values. A null signature or
// timestamp counts as absent.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane-core/braid/cross_gate_attribution.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::service::jsonrpc {

struct TrustEventParams {
  core::braid::CrossGateAttribution cross_gate;
  std::optional<std::string> signature;   // standard padded Base64
  std::optional<std::uint64_t> timestamp;  // nanoseconds; now when absent
};

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::TrustEventParams> {
  using T = corvane::service::jsonrpc::TrustEventParams;
  static constexpr std::string_view name = "TrustEventParams";
  static constexpr auto fields =
      std::make_tuple(field("cross_gate", &T::cross_gate), field("signature", &T::signature).with_default(),
                      field("timestamp", &T::timestamp).with_default());
};
