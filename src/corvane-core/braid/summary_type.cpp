#include "corvane-core/braid/summary_type.hpp"

#include <fmt/format.h>

#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/encoding/content_source.hpp"
#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::braid {

std::string debug_text(const SummaryType& s) {
  struct Visit {
    std::string operator()(const SummaryType::Session& v) const {
      return fmt::format("Session {{ session_id: {} }}", debug_quoted(v.session_id));
    }
    std::string operator()(const SummaryType::Temporal& v) const {
      return fmt::format("Temporal {{ start: {}, end: {} }}", v.start.nanos, v.end.nanos);
    }
    std::string operator()(const SummaryType::ActivityGroup& v) const {
      return fmt::format("ActivityGroup {{ activity_type: {} }}", debug_quoted(v.activity_type));
    }
    std::string operator()(const SummaryType::AgentContributions& v) const {
      return fmt::format("AgentContributions {{ agent: {} }}", debug_text(v.agent));
    }
    std::string operator()(const SummaryType::Custom& v) const {
      return fmt::format("Custom {{ criteria: {} }}", debug_quoted(v.criteria));
    }
  };
  return std::visit(Visit{}, s.value);
}

}  // namespace corvane::core::braid

namespace corvane::core::encoding {

using braid::SummaryType;
using Variant = decltype(SummaryType::value);

namespace {

// Calls fn with a default value of variant number `index`.
template <class F>
Decoded<SummaryType> with_variant(std::size_t index, F&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Decoded<SummaryType> out = fail("variant index out of range");
    (void)((index == I && (out = fn(std::variant_alternative_t<I, Variant>{}), true)) || ...);
    return out;
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <class V>
Decoded<SummaryType> read_fields(JsonSource& src) {
  constexpr std::size_t kFields = RecordCodec<V>::kFields;
  auto kind = src.peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind == JsonKind::Array && src.struct_variant_accepts_array()) {
    // Fields by position; more elements than fields are refused by count.
    auto content = src.capture();
    if (!content) return tl::unexpected(content.error());
    if (content->seq()->size() > kFields) {
      return src.fail(messages::invalid_length(
          content->seq()->size(), kFields == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", kFields)));
    }
    ContentSource buffered(*content, ContentSource::Mode::Buffer);
    auto v = RecordCodec<V>::read_array(buffered);
    if (!v) return tl::unexpected(src.locate(v.error()));
    return SummaryType(std::move(*v));
  }
  auto v = read_struct_variant<V>(src);
  if (!v) return tl::unexpected(v.error());
  return SummaryType(std::move(*v));
}

}  // namespace

void Codec<SummaryType>::write_text(JsonTextWriter& w, const T& v) {
  std::visit(
      [&](const auto& fields) {
        using V = std::remove_cvref_t<decltype(fields)>;
        write_variant_text(w, v.variant_name(), [&] { RecordCodec<V>::write_text(w, fields); });
      },
      v.value);
}

nlohmann::json Codec<SummaryType>::to_value(const T& v) {
  return std::visit(
      [&](const auto& fields) {
        using V = std::remove_cvref_t<decltype(fields)>;
        return variant_value(v.variant_name(), RecordCodec<V>::to_value(fields));
      },
      v.value);
}

Decoded<SummaryType> Codec<SummaryType>::read(JsonSource& src) {
  auto head = read_variant_head(src, "SummaryType", SummaryType::kNames);
  if (!head) return tl::unexpected(head.error());
  if (auto ok = expect_payload(src, head->head, true); !ok) return tl::unexpected(ok.error());
  auto out = with_variant(head->index, [&](auto empty) {
    using V = decltype(empty);
    return read_fields<V>(src);
  });
  if (!out) return out;
  if (auto ok = src.end_enum(head->head); !ok) return tl::unexpected(ok.error());
  return out;
}

std::size_t Codec<SummaryType>::size(const T& v) {
  return compact::varint_size(v.index()) + std::visit(
                                               [](const auto& fields) {
                                                 using V = std::remove_cvref_t<decltype(fields)>;
                                                 return RecordCodec<V>::size(fields);
                                               },
                                               v.value);
}

void Codec<SummaryType>::encode(compact::Writer& w, const T& v) {
  w.varint(v.index());
  std::visit(
      [&](const auto& fields) {
        using V = std::remove_cvref_t<decltype(fields)>;
        RecordCodec<V>::encode(w, fields);
      },
      v.value);
}

Decoded<SummaryType> Codec<SummaryType>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(SummaryType::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  return with_variant(*index, [&](auto empty) -> Decoded<SummaryType> {
    using V = decltype(empty);
    auto v = RecordCodec<V>::decode(r);
    if (!v) return tl::unexpected(v.error());
    return SummaryType(std::move(*v));
  });
}

}  // namespace corvane::core::encoding
