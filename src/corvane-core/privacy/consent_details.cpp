#include "corvane-core/privacy/consent_details.hpp"

#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::privacy {

std::ostream& operator<<(std::ostream& os, ConsentMechanism m) {
  return os << encoding::UnitEnum<ConsentMechanism>::names[static_cast<std::size_t>(m)];
}

std::ostream& operator<<(std::ostream& os, const ConsentDetails& c) {
  os << "ConsentDetails { obtained_at: " << c.obtained_at << ", mechanism: " << c.mechanism
     << ", policy_version: " << text::debug_quote(c.policy_version) << ", purposes: [";
  for (std::size_t i = 0; i < c.purposes.size(); ++i) os << (i ? ", " : "") << text::debug_quote(c.purposes[i]);
  return os << "] }";
}

}  // namespace corvane::core::privacy
