/*
 * Renders an entity role as diagnostic text, which streaming also uses, and instantiates its
 * codec.
 */
#include "corvane-core/activities/entity_role.hpp"

#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::activities {

std::string EntityRole::debug() const {
  // A custom role named "Input" gives Custom("Input"), the named role plain Input.
  return is_custom() ? "Custom(" + text::debug_quote(custom_name_) + ")" : std::string(variant_name());
}

std::ostream& operator<<(std::ostream& os, const EntityRole& role) { return os << role.debug(); }

}  // namespace corvane::core::activities

template struct corvane::core::encoding::VariantCodec<corvane::core::activities::EntityRole>;
