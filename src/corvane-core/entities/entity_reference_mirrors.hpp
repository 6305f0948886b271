#pragma once

// The two serialised forms of an entity reference. Each mirror has exactly
// the variants and fields of EntityReference, in the same order; converting
// copies variant for variant and field for field, checking nothing.
//
// - EntityReferenceHuman is the JSON shape: untagged, an object whose keys
//   show the variant. The reader tries ById, ByHash, ByDunmereEntry,
//   External and Inline in that order on the buffered value and keeps the
//   first that reads; the first four take an object only.
// - EntityReferenceBin is the compact shape: the variant index, then the
//   variant's fields.

#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/entities/entity_reference.hpp"

namespace corvane::core::entities {

struct EntityReferenceHuman {
  EntityReference::Variant value;

  EntityReferenceHuman() = default;
  explicit EntityReferenceHuman(const EntityReference& ref) : value(ref.value()) {}
  [[nodiscard]] EntityReference to_reference() && { return EntityReference(std::move(value)); }
};

struct EntityReferenceBin {
  EntityReference::Variant value;

  EntityReferenceBin() = default;
  explicit EntityReferenceBin(const EntityReference& ref) : value(ref.value()) {}
  [[nodiscard]] EntityReference to_reference() && { return EntityReference(std::move(value)); }
};

}  // namespace corvane::core::entities

namespace corvane::core::encoding {

// JSON only: an untagged value cannot be read from the compact shape.
template <>
struct Codec<entities::EntityReferenceHuman> {
  using T = entities::EntityReferenceHuman;
  static constexpr std::string_view kName = "EntityReferenceHuman";
  static void write_text(JsonTextWriter& w, const T& v);
  static nlohmann::json to_value(const T& v);
  static Decoded<T> read(JsonSource& src);
};

// Compact only.
template <>
struct Codec<entities::EntityReferenceBin> {
  using T = entities::EntityReferenceBin;
  static constexpr std::string_view kName = "EntityReferenceBin";
  static std::size_t size(const T& v);
  static void encode(compact::Writer& w, const T& v);
  static Decoded<T> decode(compact::Reader& r);
};

}  // namespace corvane::core::encoding
