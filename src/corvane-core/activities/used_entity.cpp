/*
 * Streams a used entity as diagnostic text through the shared encoding::debug_record.
 */
#include "corvane-core/activities/used_entity.hpp"

#include "corvane-core/encoding/debug_record.hpp"

namespace corvane::core::activities {

std::ostream& operator<<(std::ostream& os, const UsedEntity& u) { return encoding::debug_record(os, u); }

}  // namespace corvane::core::activities
