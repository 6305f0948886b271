#include "corvane-core/privacy/privacy_metadata.hpp"

#include <algorithm>

namespace corvane::core::privacy {

bool PrivacyMetadata::has_access(const agents::Did& agent, const agents::Did& owner) const {
  switch (visibility.kind()) {
    case PrivacyLevel::Kind::Public:
    case PrivacyLevel::Kind::Authenticated:
    case PrivacyLevel::Kind::AnonymizedPublic:
      return true;
    case PrivacyLevel::Kind::Private:
    case PrivacyLevel::Kind::Encrypted:
      break;
  }
  if (agent == owner) return true;
  return std::find(granted_access.begin(), granted_access.end(), agent) != granted_access.end();
}

bool PrivacyMetadata::is_processing_restricted(ProcessingType purpose) const {
  const auto& r = processing_restrictions;
  return std::find(r.begin(), r.end(), purpose) != r.end() ||
         std::find(r.begin(), r.end(), ProcessingType::All) != r.end();
}

std::ostream& operator<<(std::ostream& os, const PrivacyMetadata& p) {
  os << "PrivacyMetadata { visibility: " << p.visibility << ", retention: " << p.retention
     << ", consent_obtained: " << (p.consent_obtained ? "true" : "false") << ", consent_details: ";
  if (p.consent_details) {
    os << "Some(" << *p.consent_details << ")";
  } else {
    os << "None";
  }
  os << ", granted_access: [";
  for (std::size_t i = 0; i < p.granted_access.size(); ++i) os << (i ? ", " : "") << p.granted_access[i].debug();
  os << "], processing_restrictions: [";
  for (std::size_t i = 0; i < p.processing_restrictions.size(); ++i) {
    os << (i ? ", " : "") << p.processing_restrictions[i];
  }
  return os << "], derivation_allowed: " << (p.derivation_allowed ? "true" : "false") << " }";
}

}  // namespace corvane::core::privacy
