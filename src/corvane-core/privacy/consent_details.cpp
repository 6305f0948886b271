/*
 * Prints consent values: a mechanism by the name its encoding description lists, the details
 * through the encoding layer's record printer.
 */
#include "corvane-core/privacy/consent_details.hpp"

#include "corvane-core/encoding/debug_record.hpp"

namespace corvane::core::privacy {

std::ostream& operator<<(std::ostream& os, ConsentMechanism m) {
  return os << encoding::UnitEnum<ConsentMechanism>::names[static_cast<std::size_t>(m)];
}

std::ostream& operator<<(std::ostream& os, const ConsentDetails& c) { return encoding::debug_record(os, c); }

}  // namespace corvane::core::privacy
