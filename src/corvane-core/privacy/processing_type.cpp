/*
 * Prints a processing type by using its numeric value as the position in the names table.
 */
#include "corvane-core/privacy/processing_type.hpp"

namespace corvane::core::privacy {

std::ostream& operator<<(std::ostream& os, ProcessingType p) {
  return os << encoding::UnitEnum<ProcessingType>::names[static_cast<std::size_t>(p)];
}

}  // namespace corvane::core::privacy
