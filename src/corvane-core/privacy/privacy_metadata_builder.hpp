#pragma once

#include "corvane-core/privacy/privacy_metadata.hpp"

namespace corvane::core::privacy {

// Builds privacy terms from the default terms; each setter returns the
// builder so that calls chain, and build() hands the record over.
class PrivacyMetadataBuilder {
 public:
  PrivacyMetadataBuilder() = default;

  // Replaces the visibility level.
  [[nodiscard]] PrivacyMetadataBuilder&& visibility(PrivacyLevel level) && {
    meta_.visibility = std::move(level);
    return std::move(*this);
  }
  // Appends an agent to the granted list (repeats are kept).
  [[nodiscard]] PrivacyMetadataBuilder&& grant_access(agents::Did agent) && {
    meta_.granted_access.push_back(std::move(agent));
    return std::move(*this);
  }
  // Stores the consent record and marks consent as obtained.
  [[nodiscard]] PrivacyMetadataBuilder&& consent_details(ConsentDetails details) && {
    meta_.consent_details = std::move(details);
    meta_.consent_obtained = true;
    return std::move(*this);
  }
  // Appends a restricted processing purpose.
  [[nodiscard]] PrivacyMetadataBuilder&& restrict_processing(ProcessingType purpose) && {
    meta_.processing_restrictions.push_back(purpose);
    return std::move(*this);
  }
  // Replaces the retention policy.
  [[nodiscard]] PrivacyMetadataBuilder&& retention(RetentionPolicy policy) && {
    meta_.retention = std::move(policy);
    return std::move(*this);
  }

  [[nodiscard]] PrivacyMetadata build() && { return std::move(meta_); }

 private:
  PrivacyMetadata meta_;
};

}  // namespace corvane::core::privacy
