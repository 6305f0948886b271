/*
 * Streams an activity's metadata as diagnostic text, field by field, with each parameter value
 * shown as JSON text.
 */
#include "corvane-core/activities/activity_metadata.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/encoding/debug_record.hpp"

namespace corvane::core::activities {

std::ostream& operator<<(std::ostream& os, const ActivityMetadata& m) {
  using encoding::debug_value;
  os << "ActivityMetadata { description: ";
  debug_value(os, m.description);
  os << ", software: ";
  debug_value(os, m.software);
  os << ", software_version: ";
  debug_value(os, m.software_version);
  os << ", parameters: {";
  // Puts the separator before each parameter except the first, so there is no trailing comma and
  // an empty map prints as {}.
  bool first = true;
  for (const auto& [key, value] : m.parameters) {
    os << (first ? "" : ", ");
    debug_value(os, key);
    os << ": " << encoding::to_json_text(value);
    first = false;
  }
  return os << "} }";
}

}  // namespace corvane::core::activities
