/*
 * Prints a privacy level as debug text, with the field list for AnonymizedPublic alone, and
 * instantiates the level's codec.
 */
#include "corvane-core/privacy/privacy_level.hpp"

#include "corvane-core/text/debug_quote.hpp"
#include "corvane-core/encoding/variant_codec.hpp"

namespace corvane::core::privacy {

std::ostream& operator<<(std::ostream& os, const PrivacyLevel& level) {
  // Kept apart from PrivacyLevel::kNames, which holds the lower-case encoded names; the order must
  // follow Kind.
  static constexpr std::array<std::string_view, 5> kDebug = {"Public", "Authenticated", "Private", "Encrypted",
                                                             "AnonymizedPublic"};
  os << kDebug[static_cast<std::size_t>(level.kind())];
  if (level.kind() == PrivacyLevel::Kind::AnonymizedPublic) {
    os << " { anonymized_fields: [";
    const auto& f = level.anonymized_fields();
    // The separator is skipped at i == 0, so two fields print as ["a", "b"] and an empty list as
    // [].
    for (std::size_t i = 0; i < f.size(); ++i) os << (i ? ", " : "") << text::debug_quote(f[i]);
    os << "] }";
  }
  return os;
}

}  // namespace corvane::core::privacy

template struct corvane::core::encoding::VariantCodec<corvane::core::privacy::PrivacyLevel>;
