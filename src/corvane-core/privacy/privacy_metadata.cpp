/*
 * Answers who may see a braid and which processing is restricted by linear search through the
 * record's lists, and prints the record.
 */
#include "corvane-core/privacy/privacy_metadata.hpp"

#include "corvane-core/encoding/debug_record.hpp"

#include <algorithm>

namespace corvane::core::privacy {

bool PrivacyMetadata::has_access(const agents::Did& agent, const agents::Did& owner) const {
  // There is no default case, so a kind not listed here would go on to the identity checks rather
  // than be open to everyone.
  switch (visibility.kind()) {
    case PrivacyLevel::Kind::Public:
    case PrivacyLevel::Kind::Authenticated:
    case PrivacyLevel::Kind::AnonymizedPublic:
      return true;
    case PrivacyLevel::Kind::Private:
    case PrivacyLevel::Kind::Encrypted:
      break;
  }
  // The owner needs no entry in granted_access; with an empty list, the owner alone gets in.
  if (agent == owner) return true;
  return std::find(granted_access.begin(), granted_access.end(), agent) != granted_access.end();
}

bool PrivacyMetadata::is_processing_restricted(ProcessingType purpose) const {
  const auto& r = processing_restrictions;
  // With only All listed, a query for Analytics misses in the first search and matches in the
  // second; an empty list restricts nothing.
  return std::find(r.begin(), r.end(), purpose) != r.end() ||
         std::find(r.begin(), r.end(), ProcessingType::All) != r.end();
}

std::ostream& operator<<(std::ostream& os, const PrivacyMetadata& p) { return encoding::debug_record(os, p); }

}  // namespace corvane::core::privacy
