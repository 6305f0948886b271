#include "corvane-service/jsonrpc/attribution_params.hpp"

#include <cmath>

#include "corvane-service/jsonrpc/error_codes.hpp"

namespace corvane::service::jsonrpc {

std::string default_event_type() { return "attestation"; }

tl::expected<factory::AttributionConfig, DispatchError> merge_attribution_config(
    const std::optional<ChainConfigOverride>& override_) {
  factory::AttributionConfig config;
  if (!override_) return config;
  if (override_->max_depth) config.max_depth = *override_->max_depth;
  if (override_->decay_factor) {
    const double d = *override_->decay_factor;
    // Written so that NaN is refused too.
    if (!(d > 0.0 && d <= 1.0)) {
      return tl::unexpected(DispatchError{
          codes::kInvalidParams, "Invalid params: decay_factor must be greater than 0 and at most 1", {}});
    }
    config.decay_factor = d;
  }
  return config;
}

}  // namespace corvane::service::jsonrpc
