#pragma once

#include <cstdint>

#include "corvane-core/encoding/record.hpp"

namespace corvane::core::config {

// The [compression] section: thresholds and switches of session
// compression. Held as read: no range or relation between fields is checked.
struct CompressionConfig {
  std::uint64_t min_vertices = 1;
  std::uint64_t split_threshold = 100;
  std::uint64_t hierarchical_threshold = 1000;
  double coherence_threshold = 0.7;
  std::uint64_t max_braids_per_session = 100;
  bool generate_summaries = true;
  std::uint32_t max_summary_depth = 3;
  bool honor_hints = true;

  friend bool operator==(const CompressionConfig&, const CompressionConfig&) = default;
};

}  // namespace corvane::core::config

template <>
struct corvane::core::encoding::Record<corvane::core::config::CompressionConfig> {
  using C = corvane::core::config::CompressionConfig;
  static constexpr std::string_view name = "CompressionConfig";
  static constexpr auto fields = std::make_tuple(
      field("min_vertices", &C::min_vertices), field("split_threshold", &C::split_threshold),
      field("hierarchical_threshold", &C::hierarchical_threshold),
      field("coherence_threshold", &C::coherence_threshold),
      field("max_braids_per_session", &C::max_braids_per_session),
      field("generate_summaries", &C::generate_summaries), field("max_summary_depth", &C::max_summary_depth),
      field("honor_hints", &C::honor_hints));
};
