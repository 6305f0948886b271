/*
 * Turns an encoding into its variant name, which the stream operator prints; a value outside the
 * three enumerators gives a placeholder.
 */
#include "corvane-core/entities/encoding.hpp"

namespace corvane::core::entities {

std::string_view debug_name(Encoding e) noexcept {
  switch (e) {
    case Encoding::Base64: return "Base64";
    case Encoding::Utf8: return "Utf8";
    case Encoding::Hex: return "Hex";
  }
  return "Encoding(?)";
}

std::ostream& operator<<(std::ostream& os, Encoding e) { return os << debug_name(e); }

}  // namespace corvane::core::entities
