#include "corvane-compression/grouping_strategy.hpp"

#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::encoding {

using compression::GroupingStrategy;
using G = GroupingStrategy;

namespace {

// The number a variant carries, if any.
std::optional<std::uint64_t> number_of(const G& v) {
  if (const auto* f = std::get_if<G::FixedSize>(&v.value)) return f->size;
  if (const auto* t = std::get_if<G::Temporal>(&v.value)) return t->window_ns;
  if (const auto* d = std::get_if<G::ByDepth>(&v.value)) return d->band;
  return std::nullopt;
}

G with_number(std::size_t index, std::uint64_t n) {
  switch (index) {
    case 0:
      return G{G::FixedSize{n}};
    case 1:
      return G{G::ByAgent{}};
    case 2:
      return G{G::ByActivityType{}};
    case 3:
      return G{G::Temporal{n}};
    default:
      return G{G::ByDepth{n}};
  }
}

constexpr bool is_unit(std::size_t index) { return index == 1 || index == 2; }

}  // namespace

void Codec<G>::write_text(JsonTextWriter& w, const T& v) {
  if (const auto* f = std::get_if<G::FixedSize>(&v.value)) {
    write_variant_text(w, v.variant_name(), [&] { RecordCodec<G::FixedSize>::write_text(w, *f); });
  } else if (const auto* t = std::get_if<G::Temporal>(&v.value)) {
    write_variant_text(w, v.variant_name(), [&] { RecordCodec<G::Temporal>::write_text(w, *t); });
  } else if (const auto* d = std::get_if<G::ByDepth>(&v.value)) {
    write_variant_text(w, v.variant_name(), [&] { w.unsigned_int(d->band); });
  } else {
    w.string(v.variant_name());
  }
}

nlohmann::json Codec<G>::to_value(const T& v) {
  if (const auto* f = std::get_if<G::FixedSize>(&v.value)) {
    return variant_value(v.variant_name(), RecordCodec<G::FixedSize>::to_value(*f));
  }
  if (const auto* t = std::get_if<G::Temporal>(&v.value)) {
    return variant_value(v.variant_name(), RecordCodec<G::Temporal>::to_value(*t));
  }
  if (const auto* d = std::get_if<G::ByDepth>(&v.value)) return variant_value(v.variant_name(), d->band);
  return std::string(v.variant_name());
}

Decoded<G> Codec<G>::read(JsonSource& src) {
  auto head = read_variant_head(src, "GroupingStrategy", G::kNames);
  if (!head) return tl::unexpected(head.error());
  Decoded<G> out = G{};
  if (is_unit(head->index)) {
    if (auto ok = read_unit_payload(src, head->head); !ok) return tl::unexpected(ok.error());
    return with_number(head->index, 0);
  }
  const bool struct_variant = head->index != 4;
  if (auto ok = expect_payload(src, head->head, struct_variant); !ok) return tl::unexpected(ok.error());
  if (head->index == 0) {
    auto f = read_struct_variant<G::FixedSize>(src);
    if (!f) return tl::unexpected(f.error());
    out = G{*f};
  } else if (head->index == 3) {
    auto t = read_struct_variant<G::Temporal>(src);
    if (!t) return tl::unexpected(t.error());
    out = G{*t};
  } else {
    auto n = Codec<std::uint64_t>::read(src);
    if (!n) return tl::unexpected(n.error());
    out = G{G::ByDepth{*n}};
  }
  if (auto ok = src.end_enum(head->head); !ok) return tl::unexpected(ok.error());
  return out;
}

std::size_t Codec<G>::size(const T& v) {
  const auto n = number_of(v);
  return compact::varint_size(v.index()) + (n ? compact::varint_size(*n) : 0);
}

void Codec<G>::encode(compact::Writer& w, const T& v) {
  w.varint(v.index());
  if (const auto n = number_of(v)) w.varint(*n);
}

Decoded<G> Codec<G>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(G::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  if (is_unit(*index)) return with_number(*index, 0);
  auto n = r.varint();
  if (!n) return tl::unexpected(n.error());
  return with_number(*index, *n);
}

}  // namespace corvane::core::encoding
