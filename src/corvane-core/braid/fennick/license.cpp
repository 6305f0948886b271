/*
 * Spells licences as identifiers and joins them into an expression, in stored order.
 */
#include "corvane-core/braid/fennick/license.hpp"

namespace corvane::core::braid::fennick {

std::string_view identifier(LicenseId id) noexcept {
  switch (id) {
    case LicenseId::Mit: return "MIT";
    case LicenseId::Apache20: return "Apache-2.0";
    case LicenseId::Gpl30: return "GPL-3.0-only";
    case LicenseId::Agpl30: return "AGPL-3.0-only";
    case LicenseId::CcBy40: return "CC-BY-4.0";
    case LicenseId::CcBySa40: return "CC-BY-SA-4.0";
    case LicenseId::Cc010: return "CC0-1.0";
    case LicenseId::Proprietary: return "LicenseRef-Proprietary";
  }
  // A value outside the enumerators reads as proprietary, not as an open licence.
  return "LicenseRef-Proprietary";
}

std::string LicenseExpression::text() const {
  std::string out;
  for (std::size_t i = 0; i < any_of.size(); ++i) {
    // Duplicates are kept: {Mit, Mit} gives "MIT OR MIT", and a single licence gets no separator.
    if (i) out += " OR ";
    out += identifier(any_of[i]);
  }
  return out;
}

}  // namespace corvane::core::braid::fennick
