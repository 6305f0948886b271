/*
 * Finds a hint's name by using its numeric value as an index, so enumerators and names must keep
 * the same order.
 */
#include "corvane-compression/compression_hint.hpp"

namespace corvane::compression {

std::string_view name_of(CompressionHint hint) noexcept {
  return core::encoding::UnitEnum<CompressionHint>::names[static_cast<std::size_t>(hint)];
}

std::ostream& operator<<(std::ostream& os, CompressionHint hint) { return os << name_of(hint); }

}  // namespace corvane::compression
