#include "corvane-core/types/compression_meta.hpp"

#include <cmath>

namespace corvane::core::types {

tl::expected<CompressionMeta, error::CorvaneError> CompressionMeta::make(std::uint64_t vertex_count,
                                                                         std::uint64_t branch_count, double ratio,
                                                                         std::vector<BraidId> summarizes) {
  if (!std::isfinite(ratio)) {
    return tl::unexpected(error::CorvaneError::validation("compression ratio must be a finite number"));
  }
  return CompressionMeta{vertex_count, branch_count, ratio, std::move(summarizes)};
}

}  // namespace corvane::core::types
