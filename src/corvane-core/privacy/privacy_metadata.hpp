#pragma once

#include <optional>
#include <ostream>
#include <vector>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/privacy/consent_details.hpp"
#include "corvane-core/privacy/privacy_level.hpp"
#include "corvane-core/privacy/processing_type.hpp"
#include "corvane-core/privacy/retention_policy.hpp"

namespace corvane::core::privacy {

// The privacy terms of a braid. A default-made value is the default terms:
// public, kept indefinitely, no consent, nobody granted, nothing restricted,
// derivation not allowed. JSON readers take every missing field from it.
struct PrivacyMetadata {
  PrivacyLevel visibility;
  RetentionPolicy retention;
  bool consent_obtained = false;
  std::optional<ConsentDetails> consent_details;
  std::vector<agents::Did> granted_access;  // besides the owner; repeats allowed
  std::vector<ProcessingType> processing_restrictions;
  bool derivation_allowed = false;

  // Whether `agent` may see the braid attributed to `owner`. Public,
  // Authenticated and AnonymizedPublic admit everyone; Private and Encrypted
  // admit the owner and the granted agents. Identities compare byte for byte;
  // `agent` must already be authenticated by the caller.
  [[nodiscard]] bool has_access(const agents::Did& agent, const agents::Did& owner) const;

  // Whether `purpose` is restricted, directly or through All.
  [[nodiscard]] bool is_processing_restricted(ProcessingType purpose) const;

  friend bool operator==(const PrivacyMetadata&, const PrivacyMetadata&) = default;
};

// PrivacyMetadata { visibility: …, retention: …, … } with every field by name.
std::ostream& operator<<(std::ostream& os, const PrivacyMetadata& p);

}  // namespace corvane::core::privacy

template <>
struct corvane::core::encoding::Record<corvane::core::privacy::PrivacyMetadata> {
  using P = corvane::core::privacy::PrivacyMetadata;
  static constexpr std::string_view name = "PrivacyMetadata";
  static constexpr bool default_all = true;
  static constexpr auto fields = std::make_tuple(
      field("visibility", &P::visibility), field("retention", &P::retention),
      field("consent_obtained", &P::consent_obtained), field("consent_details", &P::consent_details),
      field("granted_access", &P::granted_access), field("processing_restrictions", &P::processing_restrictions),
      field("derivation_allowed", &P::derivation_allowed));
};
