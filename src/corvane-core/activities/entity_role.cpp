#include "corvane-core/activities/entity_role.hpp"

#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::activities {

std::string EntityRole::debug() const {
  return is_custom() ? "Custom(" + text::debug_quote(custom_name_) + ")" : std::string(variant_name());
}

std::ostream& operator<<(std::ostream& os, const EntityRole& role) { return os << role.debug(); }

}  // namespace corvane::core::activities

namespace corvane::core::encoding {

using activities::EntityRole;

void Codec<EntityRole>::write_text(JsonTextWriter& w, const EntityRole& v) {
  if (v.is_custom()) {
    write_variant_text(w, v.variant_name(), [&] { w.string(v.custom_name()); });
  } else {
    w.string(v.variant_name());
  }
}

nlohmann::json Codec<EntityRole>::to_value(const EntityRole& v) {
  if (v.is_custom()) return variant_value(v.variant_name(), v.custom_name());
  return std::string(v.variant_name());
}

Decoded<EntityRole> Codec<EntityRole>::read(JsonSource& src) {
  auto v = read_variant_head(src, "EntityRole", EntityRole::kNames);
  if (!v) return tl::unexpected(v.error());
  const auto kind = static_cast<EntityRole::Kind>(v->index);
  if (kind != EntityRole::Kind::Custom) {
    if (auto ok = read_unit_payload(src, v->head); !ok) return tl::unexpected(ok.error());
    return EntityRole(kind);
  }
  if (auto ok = expect_payload(src, v->head, false); !ok) return tl::unexpected(ok.error());
  auto name = Codec<std::string>::read(src);
  if (!name) return tl::unexpected(name.error());
  if (auto ok = src.end_enum(v->head); !ok) return tl::unexpected(ok.error());
  return EntityRole::custom(std::move(*name));
}

std::size_t Codec<EntityRole>::size(const EntityRole& v) {
  const std::size_t index = compact::varint_size(static_cast<std::uint64_t>(v.kind()));
  return v.is_custom() ? index + compact::text_size(v.custom_name()) : index;
}

void Codec<EntityRole>::encode(compact::Writer& w, const EntityRole& v) {
  w.varint(static_cast<std::uint64_t>(v.kind()));
  if (v.is_custom()) w.text(v.custom_name());
}

Decoded<EntityRole> Codec<EntityRole>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(EntityRole::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  const auto kind = static_cast<EntityRole::Kind>(*index);
  if (kind != EntityRole::Kind::Custom) return EntityRole(kind);
  auto name = r.text();
  if (!name) return tl::unexpected(name.error());
  return EntityRole::custom(std::move(*name));
}

}  // namespace corvane::core::encoding
