#pragma once

#include <cstdint>

#include "corvane-core/encoding/record.hpp"

namespace corvane::core::config {

// The [compression] section: thresholds and switches of session
// compression, and the settings of the compression engine's strategy
// selection. Held as read: no range or relation between fields is checked.
// The service only ever uses the defaults, so the thresholds act as
// constants.
struct CompressionConfig {
  std::uint64_t min_vertices = 1;               // read by nothing
  std::uint64_t split_threshold = 100;          // fewer vertices may make one braid
  std::uint64_t hierarchical_threshold = 1000;  // more vertices are planned in levels
  double coherence_threshold = 0.7;             // coherence above it may make one braid
  std::uint64_t max_braids_per_session = 100;   // read by nothing
  bool generate_summaries = true;               // the engine adds a summary braid
  std::uint32_t max_summary_depth = 3;          // read by nothing
  bool honor_hints = true;                      // the producer's hint is obeyed

  friend bool operator==(const CompressionConfig&, const CompressionConfig&) = default;
};

}  // namespace corvane::core::config

// Every setting is required.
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
