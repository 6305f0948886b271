#include "corvane-core/activities/activity_type.hpp"

#include "corvane-core/activities/variant_fields.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::activities {

std::string ActivityType::display() const { return is_custom() ? type_uri_ : std::string(variant_name()); }

std::string ActivityType::debug() const {
  return is_custom() ? "Custom { type_uri: " + text::debug_quote(type_uri_) + " }" : std::string(variant_name());
}

std::ostream& operator<<(std::ostream& os, const ActivityType& type) { return os << type.display(); }

namespace {

// The fields of the Custom variant.
struct CustomBody {
  std::string type_uri;
};

}  // namespace
}  // namespace corvane::core::activities

template <>
struct corvane::core::encoding::Record<corvane::core::activities::CustomBody> {
  using B = corvane::core::activities::CustomBody;
  static constexpr std::string_view expecting = "struct variant ActivityType::Custom";
  static constexpr auto fields = std::make_tuple(field("type_uri", &B::type_uri));
};

namespace corvane::core::encoding {

using activities::ActivityType;

void Codec<ActivityType>::write_text(JsonTextWriter& w, const ActivityType& v) {
  if (v.is_custom()) {
    write_variant_text(w, v.variant_name(), [&] {
      w.raw('{');
      w.key("type_uri");
      w.string(v.type_uri());
      w.raw('}');
    });
  } else {
    w.string(v.variant_name());
  }
}

nlohmann::json Codec<ActivityType>::to_value(const ActivityType& v) {
  if (v.is_custom()) return variant_value(v.variant_name(), nlohmann::json{{"type_uri", v.type_uri()}});
  return std::string(v.variant_name());
}

Decoded<ActivityType> Codec<ActivityType>::read(JsonSource& src) {
  auto v = read_variant_head(src, "ActivityType", ActivityType::kNames);
  if (!v) return tl::unexpected(v.error());
  const auto kind = static_cast<ActivityType::Kind>(v->index);
  if (kind != ActivityType::Kind::Custom) {
    if (auto ok = read_unit_payload(src, v->head); !ok) return tl::unexpected(ok.error());
    return ActivityType(kind);
  }
  if (auto ok = expect_payload(src, v->head, true); !ok) return tl::unexpected(ok.error());
  auto body = activities::read_variant_fields<activities::CustomBody>(src);
  if (!body) return tl::unexpected(body.error());
  if (auto ok = src.end_enum(v->head); !ok) return tl::unexpected(ok.error());
  return ActivityType::custom(std::move(body->type_uri));
}

std::size_t Codec<ActivityType>::size(const ActivityType& v) {
  const std::size_t index = compact::varint_size(static_cast<std::uint64_t>(v.kind()));
  return v.is_custom() ? index + compact::text_size(v.type_uri()) : index;
}

void Codec<ActivityType>::encode(compact::Writer& w, const ActivityType& v) {
  w.varint(static_cast<std::uint64_t>(v.kind()));
  if (v.is_custom()) w.text(v.type_uri());
}

Decoded<ActivityType> Codec<ActivityType>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(ActivityType::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  const auto kind = static_cast<ActivityType::Kind>(*index);
  if (kind != ActivityType::Kind::Custom) return ActivityType(kind);
  auto uri = r.text();
  if (!uri) return tl::unexpected(uri.error());
  return ActivityType::custom(std::move(*uri));
}

}  // namespace corvane::core::encoding
