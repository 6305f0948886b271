#pragma once

#include <cstdint>

#include "corvane-core/encoding/record.hpp"

namespace corvane::core::config {

// The [attribution] section: depth, decay, threshold and resource weights.
// Held as read: the weights need not add up to 1 and nothing is kept in
// range.
struct AttributionConfig {
  std::uint32_t max_depth = 10;
  double inheritance_decay = 0.7;
  double min_share_threshold = 0.001;
  bool include_resources = true;
  double compute_weight = 0.3;
  double storage_weight = 0.2;
  double data_weight = 0.4;
  double network_weight = 0.1;

  friend bool operator==(const AttributionConfig&, const AttributionConfig&) = default;
};

}  // namespace corvane::core::config

template <>
struct corvane::core::encoding::Record<corvane::core::config::AttributionConfig> {
  using A = corvane::core::config::AttributionConfig;
  static constexpr std::string_view name = "AttributionConfig";
  static constexpr auto fields = std::make_tuple(
      field("max_depth", &A::max_depth), field("inheritance_decay", &A::inheritance_decay),
      field("min_share_threshold", &A::min_share_threshold), field("include_resources", &A::include_resources),
      field("compute_weight", &A::compute_weight), field("storage_weight", &A::storage_weight),
      field("data_weight", &A::data_weight), field("network_weight", &A::network_weight));
};
