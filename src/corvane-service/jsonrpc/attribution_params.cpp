/*
 * Overlays the depth and decay a caller gives on the default attribution settings: an override
 * with only `max_depth` 3 keeps the default decay factor.
 */
#include "corvane-service/jsonrpc/attribution_params.hpp"

namespace corvane::service::jsonrpc {

std::string default_event_type() { return "attestation"; }

factory::AttributionConfig merge_attribution_config(const std::optional<ChainConfigOverride>& override_) {
  factory::AttributionConfig config;
  if (!override_) return config;
  if (override_->max_depth) config.max_depth = *override_->max_depth;
  if (override_->decay_factor) config.decay_factor = *override_->decay_factor;
  return config;
}

}  // namespace corvane::service::jsonrpc
