/*
 * Streams the tessmark attributes as diagnostic text, leaving the layout to the shared
 * encoding::debug_record.
 */
#include "corvane-core/activities/activity_tessmark.hpp"

#include "corvane-core/encoding/debug_record.hpp"

namespace corvane::core::activities {

std::ostream& operator<<(std::ostream& os, const ActivityTessmark& t) { return encoding::debug_record(os, t); }

}  // namespace corvane::core::activities
