/*
 * Turns already parsed JSON values into session records by handing them to the generic reader,
 * which works from each type's Record field list.
 */
#include "corvane-core/witness/dehydration_summary.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"

namespace corvane::core::witness {

encoding::Decoded<DehydrationSummary> read_dehydration_summary(const nlohmann::json& value) {
  return encoding::from_json_value<DehydrationSummary>(value);
}

encoding::Decoded<SessionOperation> read_session_operation(const nlohmann::json& value) {
  return encoding::from_json_value<SessionOperation>(value);
}

}  // namespace corvane::core::witness
