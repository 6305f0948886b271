#include "corvane-core/entities/entity_reference.hpp"

#include "corvane-core/text/debug_quote.hpp"
#include "corvane-core/entities/entity_reference_mirrors.hpp"

namespace corvane::core::entities {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string debug_optional(const auto& v) {
  if (!v) return "None";
  return "Some(" + text::debug_quote(std::string_view(*v)) + ")";
}

void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const EntityReference& ref) {
  using R = EntityReference;
  std::visit(Overloaded{
                 [&](const R::ById& v) { os << "ById { braid_id: " << text::debug_quote(v.braid_id.view()) << " }"; },
                 [&](const R::ByHash& v) {
                   os << "ByHash { data_hash: " << text::debug_quote(v.data_hash.view())
                      << ", mime_type: " << debug_optional(v.mime_type) << " }";
                 },
                 [&](const R::ByDunmereEntry& v) {
                   os << "ByDunmereEntry { tholk_id: " << text::debug_quote(v.tholk_id)
                      << ", entry_hash: " << text::debug_quote(v.entry_hash.view()) << " }";
                 },
                 [&](const R::External& v) {
                   std::optional<std::string_view> hash;
                   if (v.hash) hash = v.hash->view();
                   os << "External { url: " << text::debug_quote(v.url) << ", hash: " << debug_optional(hash)
                      << " }";
                 },
                 [&](const R::Inline& v) { os << "Inline(" << v << ")"; },
             },
             ref.value());
  return os;
}

}  // namespace corvane::core::entities

std::size_t std::hash<corvane::core::entities::EntityReference>::operator()(
    const corvane::core::entities::EntityReference& ref) const noexcept {
  using R = corvane::core::entities::EntityReference;
  using corvane::core::entities::combine;
  const std::hash<std::string_view> text;
  std::size_t seed = ref.index();
  auto optional_text = [&](const auto& v) -> std::size_t { return v ? text(std::string_view(*v)) + 1 : 0; };
  std::visit(corvane::core::entities::Overloaded{
                 [&](const R::ById& v) { combine(seed, text(v.braid_id.view())); },
                 [&](const R::ByHash& v) {
                   combine(seed, text(v.data_hash.view()));
                   combine(seed, optional_text(v.mime_type));
                 },
                 [&](const R::ByDunmereEntry& v) {
                   combine(seed, text(v.tholk_id));
                   combine(seed, text(v.entry_hash.view()));
                 },
                 [&](const R::External& v) {
                   combine(seed, text(v.url));
                   combine(seed, v.hash ? text(v.hash->view()) + 1 : 0);
                 },
                 [&](const R::Inline& v) {
                   combine(seed, text(v.content_type));
                   combine(seed, static_cast<std::size_t>(v.encoding));
                   combine(seed, text(v.data));
                   combine(seed, text(v.hash.view()));
                 },
             },
             ref.value());
  return seed;
}

namespace corvane::core::encoding {

using entities::EntityReference;
using entities::EntityReferenceBin;
using entities::EntityReferenceHuman;
using entities::InlineEntity;

// ---- JSON shape, through EntityReferenceHuman ----

void Codec<EntityReferenceHuman>::write_text(JsonTextWriter& w, const T& v) {
  std::visit([&]<class V>(const V& variant) { Codec<V>::write_text(w, variant); }, v.value);
}

nlohmann::json Codec<EntityReferenceHuman>::to_value(const T& v) {
  return std::visit([&]<class V>(const V& variant) { return Codec<V>::to_value(variant); }, v.value);
}

namespace {

// One attempt of the untagged reader: the variant's fields from an object.
template <class V>
Decoded<EntityReferenceHuman> read_fields(JsonSource& src) {
  auto v = RecordCodec<V>::read_as(src, false, RecordCodec<V>::expecting());
  if (!v) return tl::unexpected(v.error());
  EntityReferenceHuman out;
  out.value = std::move(*v);
  return out;
}

Decoded<EntityReferenceHuman> read_inline(JsonSource& src) {
  auto v = Codec<InlineEntity>::read(src);
  if (!v) return tl::unexpected(v.error());
  EntityReferenceHuman out;
  out.value = std::move(*v);
  return out;
}

}  // namespace

Decoded<EntityReferenceHuman> Codec<EntityReferenceHuman>::read(JsonSource& src) {
  return read_untagged<EntityReferenceHuman>(src, kName,
                                             {&read_fields<EntityReference::ById>, &read_fields<EntityReference::ByHash>,
                                              &read_fields<EntityReference::ByDunmereEntry>,
                                              &read_fields<EntityReference::External>, &read_inline});
}

// ---- Compact shape, through EntityReferenceBin ----

std::size_t Codec<EntityReferenceBin>::size(const T& v) {
  return compact::varint_size(v.value.index()) +
         std::visit([&]<class V>(const V& variant) { return Codec<V>::size(variant); }, v.value);
}

void Codec<EntityReferenceBin>::encode(compact::Writer& w, const T& v) {
  w.varint(v.value.index());
  std::visit([&]<class V>(const V& variant) { Codec<V>::encode(w, variant); }, v.value);
}

namespace {

template <class V>
Decoded<EntityReferenceBin> decode_variant(compact::Reader& r) {
  auto v = Codec<V>::decode(r);
  if (!v) return tl::unexpected(v.error());
  EntityReferenceBin out;
  out.value = std::move(*v);
  return out;
}

}  // namespace

Decoded<EntityReferenceBin> Codec<EntityReferenceBin>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(EntityReference::kVariants));
  if (!index) return tl::unexpected(index.error());
  switch (*index) {
    case 0: return decode_variant<EntityReference::ById>(r);
    case 1: return decode_variant<EntityReference::ByHash>(r);
    case 2: return decode_variant<EntityReference::ByDunmereEntry>(r);
    case 3: return decode_variant<EntityReference::External>(r);
    default: return decode_variant<EntityReference::Inline>(r);
  }
}

// ---- EntityReference: converts to and from the mirror of each shape ----

void Codec<EntityReference>::write_text(JsonTextWriter& w, const T& v) {
  Codec<EntityReferenceHuman>::write_text(w, EntityReferenceHuman(v));
}

nlohmann::json Codec<EntityReference>::to_value(const T& v) {
  return Codec<EntityReferenceHuman>::to_value(EntityReferenceHuman(v));
}

Decoded<EntityReference> Codec<EntityReference>::read(JsonSource& src) {
  auto human = Codec<EntityReferenceHuman>::read(src);
  if (!human) return tl::unexpected(human.error());
  return std::move(*human).to_reference();
}

std::size_t Codec<EntityReference>::size(const T& v) { return Codec<EntityReferenceBin>::size(EntityReferenceBin(v)); }

void Codec<EntityReference>::encode(compact::Writer& w, const T& v) {
  Codec<EntityReferenceBin>::encode(w, EntityReferenceBin(v));
}

Decoded<EntityReference> Codec<EntityReference>::decode(compact::Reader& r) {
  auto bin = Codec<EntityReferenceBin>::decode(r);
  if (!bin) return tl::unexpected(bin.error());
  return std::move(*bin).to_reference();
}

}  // namespace corvane::core::encoding
