/*
 * Renders an activity type as display or diagnostic text and instantiates its JSON and compact
 * codec.
 */
#include "corvane-core/activities/activity_type.hpp"

#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::activities {

std::string ActivityType::display() const { return is_custom() ? type_uri() : std::string(variant_name()); }

std::string ActivityType::debug() const {
  // Keeps a custom type with the URI "Merge" distinct from the named Merge, which display() does
  // not.
  return is_custom() ? "Custom { type_uri: " + text::debug_quote(type_uri()) + " }" : std::string(variant_name());
}

std::ostream& operator<<(std::ostream& os, const ActivityType& type) { return os << type.display(); }

}  // namespace corvane::core::activities

template struct corvane::core::encoding::VariantCodec<corvane::core::activities::ActivityType>;
