/*
 * Builds the two prefixed identifier texts, a fresh UUID one or a task one, and renders an
 * identifier escaped for diagnostics or raw to a stream.
 */
#include "corvane-core/activities/activity_id.hpp"

#include "corvane-core/text/debug_quote.hpp"
#include "corvane-core/types/braid_id.hpp"

namespace corvane::core::activities {

std::string ActivityId::generate_text() { return std::string(kUuidPrefix) + types::new_uuid_v4(); }

ActivityId ActivityId::from_task(std::string_view task) {
  // An empty task leaves the bare prefix.
  std::string text(kTaskPrefix);
  text += task;
  return ActivityId(std::move(text));
}

std::string ActivityId::debug() const { return "ActivityId(" + text::debug_quote(view()) + ")"; }

std::ostream& operator<<(std::ostream& os, const ActivityId& id) { return os << id.str(); }

}  // namespace corvane::core::activities
