#include "corvane-core/activities/activity_tessmark.hpp"

#include "corvane-core/activities/debug_text.hpp"

namespace corvane::core::activities {

std::ostream& operator<<(std::ostream& os, const ActivityTessmark& t) {
  using debug_text::of;
  return os << "ActivityTessmark { compute_units: " << of(t.compute_units) << ", storage_bytes: " << of(t.storage_bytes)
            << ", network_bytes: " << of(t.network_bytes) << ", duration_ns: " << of(t.duration_ns)
            << ", session_ref: " << of(t.session_ref) << ", compute_task: " << of(t.compute_task)
            << ", ledger_entry: " << of(t.ledger_entry) << ", niche: " << of(t.niche) << " }";
}

}  // namespace corvane::core::activities
