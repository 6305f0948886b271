#include "corvane-compression/compression_result.hpp"

#include "corvane-core/encoding/enum.hpp"

namespace corvane::compression {

std::vector<const core::braid::Braid*> CompressionResult::braids() const {
  std::vector<const core::braid::Braid*> out;
  if (const auto* single = std::get_if<Single>(&value)) {
    out.push_back(&single->braid);
  } else if (const auto* multiple = std::get_if<Multiple>(&value)) {
    for (const auto& b : multiple->braids) out.push_back(&b);
    if (multiple->summary) out.push_back(&*multiple->summary);
  }
  return out;
}

}  // namespace corvane::compression

namespace corvane::core::encoding {

using compression::CompressionResult;
using R = CompressionResult;
using BraidCodec = Codec<braid::Braid>;

void Codec<R>::write_text(JsonTextWriter& w, const T& v) {
  const std::string_view name = R::kNames[v.index()];
  write_variant_text(w, name, [&] {
    if (const auto* none = std::get_if<R::None>(&v.value)) {
      RecordCodec<R::None>::write_text(w, *none);
    } else if (const auto* single = std::get_if<R::Single>(&v.value)) {
      BraidCodec::write_text(w, single->braid);
    } else {
      RecordCodec<R::Multiple>::write_text(w, std::get<R::Multiple>(v.value));
    }
  });
}

nlohmann::json Codec<R>::to_value(const T& v) {
  const std::string_view name = R::kNames[v.index()];
  if (const auto* none = std::get_if<R::None>(&v.value)) {
    return variant_value(name, RecordCodec<R::None>::to_value(*none));
  }
  if (const auto* single = std::get_if<R::Single>(&v.value)) return variant_value(name, BraidCodec::to_value(single->braid));
  return variant_value(name, RecordCodec<R::Multiple>::to_value(std::get<R::Multiple>(v.value)));
}

Decoded<R> Codec<R>::read(JsonSource& src) {
  auto head = read_variant_head(src, "CompressionResult", R::kNames);
  if (!head) return tl::unexpected(head.error());
  const bool struct_variant = head->index != 1;
  if (auto ok = expect_payload(src, head->head, struct_variant); !ok) return tl::unexpected(ok.error());
  Decoded<R> out = R{};
  if (head->index == 0) {
    auto none = read_struct_variant<R::None>(src);
    if (!none) return tl::unexpected(none.error());
    out->value = *none;
  } else if (head->index == 1) {
    auto braid = BraidCodec::read(src);
    if (!braid) return tl::unexpected(braid.error());
    out->value = R::Single{std::move(*braid)};
  } else {
    auto multiple = read_struct_variant<R::Multiple>(src);
    if (!multiple) return tl::unexpected(multiple.error());
    out->value = std::move(*multiple);
  }
  if (auto ok = src.end_enum(head->head); !ok) return tl::unexpected(ok.error());
  return out;
}

std::size_t Codec<R>::size(const T& v) {
  std::size_t n = compact::varint_size(v.index());
  if (const auto* none = std::get_if<R::None>(&v.value)) return n + RecordCodec<R::None>::size(*none);
  if (const auto* single = std::get_if<R::Single>(&v.value)) return n + BraidCodec::size(single->braid);
  return n + RecordCodec<R::Multiple>::size(std::get<R::Multiple>(v.value));
}

void Codec<R>::encode(compact::Writer& w, const T& v) {
  w.varint(v.index());
  if (const auto* none = std::get_if<R::None>(&v.value)) {
    RecordCodec<R::None>::encode(w, *none);
  } else if (const auto* single = std::get_if<R::Single>(&v.value)) {
    BraidCodec::encode(w, single->braid);
  } else {
    RecordCodec<R::Multiple>::encode(w, std::get<R::Multiple>(v.value));
  }
}

Decoded<R> Codec<R>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(R::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  R out;
  if (*index == 0) {
    auto none = RecordCodec<R::None>::decode(r);
    if (!none) return tl::unexpected(none.error());
    out.value = *none;
  } else if (*index == 1) {
    auto braid = BraidCodec::decode(r);
    if (!braid) return tl::unexpected(braid.error());
    out.value = R::Single{std::move(*braid)};
  } else {
    auto multiple = RecordCodec<R::Multiple>::decode(r);
    if (!multiple) return tl::unexpected(multiple.error());
    out.value = std::move(*multiple);
  }
  return out;
}

}  // namespace corvane::core::encoding
