/*
 * Holds the limits on provenance queries together with the field table that the TOML reader uses
 * to fill them. No field sets with_default(), so a key left out keeps the member initializer.
 */
#pragma once

#include <cstdint>

#include "corvane-core/config/duration_secs.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::config {

// The [query] section: limits of provenance queries.
struct QueryConfig {
  std::uint32_t max_provenance_depth = 10;
  Duration timeout{30};
  std::uint64_t max_results = 1000;

  friend bool operator==(const QueryConfig&, const QueryConfig&) = default;
};

}  // namespace corvane::core::config

template <>
struct corvane::core::encoding::Record<corvane::core::config::QueryConfig> {
  using Q = corvane::core::config::QueryConfig;
  static constexpr std::string_view name = "QueryConfig";
  // Tuple order also fixes the positions when the section is written as an array.
  static constexpr auto fields =
      std::make_tuple(field("max_provenance_depth", &Q::max_provenance_depth),
                      field<corvane::core::config::DurationSecs>("timeout", &Q::timeout),
                      field("max_results", &Q::max_results));
};
