#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::activities {

// What describes an activity: a free description, the software that
// performed it with its version, and free-form parameters. Every field may
// be empty; the default has all three texts absent and no parameters.
struct ActivityMetadata {
  std::optional<std::string> description;
  std::optional<std::string> software;
  std::optional<std::string> software_version;
  // Free-form; neither keys nor values are checked. Ordered by key, which
  // nothing relies on.
  encoding::JsonMap parameters;

  friend bool operator==(const ActivityMetadata&, const ActivityMetadata&) = default;
};

// ActivityMetadata { description: …, software: …, software_version: …,
// parameters: {…} }
std::ostream& operator<<(std::ostream& os, const ActivityMetadata& m);

}  // namespace corvane::core::activities

// No field is required: a missing key, or an array that ends early, leaves
// the field at its default. In the compact shape each parameter travels as
// the JSON text of its value.
template <>
struct corvane::core::encoding::Record<corvane::core::activities::ActivityMetadata> {
  using M = corvane::core::activities::ActivityMetadata;
  static constexpr std::string_view name = "ActivityMetadata";
  static constexpr bool default_all = true;
  static constexpr auto fields = std::make_tuple(field("description", &M::description),
                                                 field("software", &M::software),
                                                 field("software_version", &M::software_version),
                                                 field<JsonTextMapCodec>("parameters", &M::parameters));
};
