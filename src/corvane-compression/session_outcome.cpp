/*
 * Looks up an outcome's text by its enumerator value, so the names table must keep the
 * enumerators' order.
 */
#include "corvane-compression/session_outcome.hpp"

namespace corvane::compression {

std::string_view name_of(SessionOutcome outcome) noexcept {
  return core::encoding::UnitEnum<SessionOutcome>::names[static_cast<std::size_t>(outcome)];
}

std::ostream& operator<<(std::ostream& os, SessionOutcome outcome) { return os << name_of(outcome); }

}  // namespace corvane::compression
