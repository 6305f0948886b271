/*
 * Reduces a braid to its visibility and whether one reader is its owner or a grantee, for a
 * conditional change to test.
 */
#include "corvane-store/access_terms.hpp"

#include <algorithm>

namespace corvane::store {

AccessTerms access_terms(const core::braid::Braid& braid, const core::agents::Did* reader) {
  AccessTerms terms;
  const auto& privacy = braid.metadata.privacy;
  if (privacy) terms.visibility = privacy->visibility.kind();
  // With no reader, the visibility is still answered.
  if (reader == nullptr) return terms;
  terms.names_reader = braid.was_attributed_to == *reader;
  if (!terms.names_reader && privacy) {
    const auto& granted = privacy->granted_access;
    terms.names_reader = std::find(granted.begin(), granted.end(), *reader) != granted.end();
  }
  return terms;
}

}  // namespace corvane::store
