#include "corvane-core/privacy/privacy_level.hpp"

#include "corvane-core/agents/debug_quote.hpp"

namespace corvane::core::privacy {

std::ostream& operator<<(std::ostream& os, const PrivacyLevel& level) {
  static constexpr std::array<std::string_view, 5> kDebug = {"Public", "Authenticated", "Private", "Encrypted",
                                                             "AnonymizedPublic"};
  os << kDebug[static_cast<std::size_t>(level.kind())];
  if (level.kind() == PrivacyLevel::Kind::AnonymizedPublic) {
    os << " { anonymized_fields: [";
    const auto& f = level.anonymized_fields();
    for (std::size_t i = 0; i < f.size(); ++i) os << (i ? ", " : "") << agents::debug_quote(f[i]);
    os << "] }";
  }
  return os;
}

}  // namespace corvane::core::privacy

namespace corvane::core::encoding {

using privacy::AnonymizedPublicFields;
using privacy::PrivacyLevel;

namespace {
using Fields = RecordCodec<AnonymizedPublicFields>;
std::string_view name_of(const PrivacyLevel& v) { return PrivacyLevel::kNames[static_cast<std::size_t>(v.kind())]; }
bool has_fields(const PrivacyLevel& v) { return v.kind() == PrivacyLevel::Kind::AnonymizedPublic; }
}  // namespace

void Codec<PrivacyLevel>::write_text(JsonTextWriter& w, const PrivacyLevel& v) {
  if (!has_fields(v)) return w.string(name_of(v));
  write_variant_text(w, name_of(v), [&] { Fields::write_text(w, AnonymizedPublicFields{v.anonymized_fields()}); });
}

nlohmann::json Codec<PrivacyLevel>::to_value(const PrivacyLevel& v) {
  if (!has_fields(v)) return std::string(name_of(v));
  return variant_value(name_of(v), Fields::to_value(AnonymizedPublicFields{v.anonymized_fields()}));
}

Decoded<PrivacyLevel> Codec<PrivacyLevel>::read(JsonSource& src) {
  auto head = read_variant_head(src, "PrivacyLevel", PrivacyLevel::kNames);
  if (!head) return tl::unexpected(head.error());
  const auto kind = static_cast<PrivacyLevel::Kind>(head->index);
  if (kind != PrivacyLevel::Kind::AnonymizedPublic) {
    if (auto ok = read_unit_payload(src, head->head); !ok) return tl::unexpected(ok.error());
    return PrivacyLevel(kind);
  }
  if (auto ok = expect_payload(src, head->head, true); !ok) return tl::unexpected(ok.error());
  auto fields = read_struct_variant<AnonymizedPublicFields>(src);
  if (!fields) return tl::unexpected(fields.error());
  if (auto ok = src.end_enum(head->head); !ok) return tl::unexpected(ok.error());
  return PrivacyLevel::anonymized_public(std::move(fields->anonymized_fields));
}

std::size_t Codec<PrivacyLevel>::size(const PrivacyLevel& v) {
  std::size_t n = compact::varint_size(static_cast<std::uint64_t>(v.kind()));
  if (has_fields(v)) n += Codec<std::vector<std::string>>::size(v.anonymized_fields());
  return n;
}

void Codec<PrivacyLevel>::encode(compact::Writer& w, const PrivacyLevel& v) {
  w.varint(static_cast<std::uint64_t>(v.kind()));
  if (has_fields(v)) Codec<std::vector<std::string>>::encode(w, v.anonymized_fields());
}

Decoded<PrivacyLevel> Codec<PrivacyLevel>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(PrivacyLevel::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  const auto kind = static_cast<PrivacyLevel::Kind>(*index);
  if (kind != PrivacyLevel::Kind::AnonymizedPublic) return PrivacyLevel(kind);
  auto fields = Codec<std::vector<std::string>>::decode(r);
  if (!fields) return tl::unexpected(fields.error());
  return PrivacyLevel::anonymized_public(std::move(*fields));
}

}  // namespace corvane::core::encoding
