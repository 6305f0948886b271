#include "corvane-core/activities/activity_metadata.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/activities/debug_text.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::activities {

std::ostream& operator<<(std::ostream& os, const ActivityMetadata& m) {
  os << "ActivityMetadata { description: " << debug_text::of(m.description)
     << ", software: " << debug_text::of(m.software) << ", software_version: " << debug_text::of(m.software_version)
     << ", parameters: {";
  bool first = true;
  for (const auto& [key, value] : m.parameters) {
    os << (first ? "" : ", ") << debug_text::of(key) << ": " << encoding::to_json_text(value);
    first = false;
  }
  return os << "} }";
}

}  // namespace corvane::core::activities
