#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane-core/braid/cross_gate_attribution.hpp"
#include "corvane-core/encoding/json_value.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/privacy/privacy_metadata.hpp"
#include "corvane-core/types/shared_text.hpp"
#include "corvane-core/types/shared_text_fields.hpp"

namespace corvane::core::braid {

// What people and callers attach to a braid: title, description, tags, a
// free-form map of further JSON values, privacy terms and, for the braids of
// cross-gate trust events, the cross-gate attribution. A default-made value
// is the default metadata (nothing set, empty tags and map).
//
// JSON: no field is required in the object form. In the array form title and
// description need their elements (which may be null); the rest may be left
// out. In the compact shape `custom` travels as a map from each key to the
// compact JSON text of its value.
struct BraidMetadata {
  std::optional<types::SharedText> title;
  std::optional<types::SharedText> description;
  std::vector<types::SharedText> tags;
  encoding::JsonMap custom;
  std::optional<privacy::PrivacyMetadata> privacy;
  std::optional<CrossGateAttribution> cross_gate;

  friend bool operator==(const BraidMetadata&, const BraidMetadata&) = default;
};

}  // namespace corvane::core::braid

// Its first home; the name stays usable there.
namespace corvane::core::types {
using braid::BraidMetadata;
}  // namespace corvane::core::types

template <>
struct corvane::core::encoding::Record<corvane::core::braid::BraidMetadata> {
  using T = corvane::core::braid::BraidMetadata;
  using OptionalText = corvane::core::types::OptionalSharedTextField;
  using TextList = corvane::core::types::SharedTextListField;
  static constexpr std::string_view name = "BraidMetadata";
  static constexpr auto fields = std::make_tuple(
      field<OptionalText>("title", &T::title), field<OptionalText>("description", &T::description),
      field<TextList>("tags", &T::tags).with_default(),
      field<JsonTextMapCodec>("custom", &T::custom).with_default(), field("privacy", &T::privacy).with_default(),
      field("cross_gate", &T::cross_gate).with_default());
};
