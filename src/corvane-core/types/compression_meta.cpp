/*
 * Keeps NaN and infinity out of a compression ratio, both when a record is made and when one is
 * read. The two codec readers let the plain double codec go first, then refuse a non-finite result
 * with one shared message.
 */
#include "corvane-core/types/compression_meta.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/messages.hpp"

namespace corvane::core::types {

tl::expected<CompressionMeta, error::CorvaneError> CompressionMeta::make(std::uint64_t vertex_count,
                                                                         std::uint64_t branch_count, double ratio,
                                                                         std::vector<BraidId> summarizes) {
  if (!std::isfinite(ratio)) {
    return tl::unexpected(error::CorvaneError::validation("compression ratio must be a finite number"));
  }
  return CompressionMeta{vertex_count, branch_count, ratio, std::move(summarizes)};
}

namespace {

// Said the way a usage extent's non-finite fraction is refused.
std::string not_finite(double ratio) {
  return encoding::messages::invalid_value(encoding::messages::found_float(ratio), "a finite ratio");
}

}  // namespace

encoding::Decoded<double> FiniteRatioCodec::read(encoding::JsonSource& src) {
  auto v = C::read(src);
  // A failed read skips this test and is returned as it came, so the inner codec's own error
  // survives.
  if (v && !std::isfinite(*v)) return src.fail(not_finite(*v));
  return v;
}

encoding::Decoded<double> FiniteRatioCodec::decode(encoding::compact::Reader& r) {
  auto v = C::decode(r);
  // The same rule for compact input, where the error comes from the free function instead of the
  // source.
  if (v && !std::isfinite(*v)) return encoding::fail(not_finite(*v));
  return v;
}

}  // namespace corvane::core::types
