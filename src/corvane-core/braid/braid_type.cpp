#include "corvane-core/braid/braid_type.hpp"

#include <fmt/format.h>

#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/encoding/content_source.hpp"
#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::braid {

std::string debug_text(const BraidType& t) {
  struct Visit {
    std::string operator()(const BraidType::Entity&) const { return "Entity"; }
    std::string operator()(const BraidType::Activity&) const { return "Activity"; }
    std::string operator()(const BraidType::Agent&) const { return "Agent"; }
    std::string operator()(const BraidType::Collection& v) const {
      return fmt::format("Collection {{ member_count: {}, summary_type: {} }}", v.member_count,
                         debug_text(v.summary_type));
    }
    std::string operator()(const BraidType::Delegation& v) const {
      return fmt::format("Delegation {{ delegate: {}, on_behalf_of: {} }}", debug_text(v.delegate),
                         debug_text(v.on_behalf_of));
    }
    std::string operator()(const BraidType::Slice& v) const {
      return fmt::format("Slice {{ slice_mode: {}, origin_tholk: {} }}", debug_quoted(v.slice_mode),
                         debug_quoted(v.origin_tholk));
    }
  };
  return std::visit(Visit{}, t.value);
}

}  // namespace corvane::core::braid

namespace corvane::core::encoding {

using braid::BraidType;
using Variant = decltype(BraidType::value);

namespace {

constexpr std::string_view kTag = "type";

template <class V>
constexpr bool kUnit = std::is_empty_v<V>;

template <class F>
Decoded<BraidType> with_variant(std::size_t index, F&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::optional<Decoded<BraidType>> out;
    (void)((index == I && (out.emplace(fn(std::variant_alternative_t<I, Variant>{})), true)) || ...);
    if (!out) return Decoded<BraidType>(fail("variant index out of range"));
    return std::move(*out);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// The fields of variant V from the members (or elements) left beside the tag.
template <class V>
Decoded<BraidType> read_fields(JsonSource& src, const Content& rest) {
  const auto* seq = rest.seq();
  if constexpr (kUnit<V>) {
    // Members beside the tag are ignored; elements after it are not allowed.
    if (seq != nullptr && !seq->empty()) {
      return src.fail(messages::invalid_length(seq->size(), "0 elements in sequence"));
    }
    return BraidType(V{});
  } else {
    constexpr std::size_t kFields = RecordCodec<V>::kFields;
    if (seq != nullptr && seq->size() > kFields) {
      return src.fail(messages::invalid_length(seq->size(), fmt::format("{} elements in sequence", kFields)));
    }
    ContentSource buffered(rest, ContentSource::Mode::Buffer);
    auto v = RecordCodec<V>::read(buffered);
    if (!v) return tl::unexpected(src.locate(v.error()));
    return BraidType(std::move(*v));
  }
}

}  // namespace

void Codec<BraidType>::write_text(JsonTextWriter& w, const T& v) {
  w.raw("{\"type\":");
  w.string(v.variant_name());
  std::visit(
      [&](const auto& fields) {
        using V = std::remove_cvref_t<decltype(fields)>;
        if constexpr (!kUnit<V>) RecordCodec<V>::write_members(w, fields, false);
      },
      v.value);
  w.raw('}');
}

nlohmann::json Codec<BraidType>::to_value(const T& v) {
  nlohmann::json o = std::visit(
      [&](const auto& fields) {
        using V = std::remove_cvref_t<decltype(fields)>;
        if constexpr (kUnit<V>) {
          return nlohmann::json::object();
        } else {
          return RecordCodec<V>::to_value(fields);
        }
      },
      v.value);
  o[std::string(kTag)] = std::string(v.variant_name());
  return o;
}

Decoded<BraidType> Codec<BraidType>::read(JsonSource& src) {
  auto tagged = read_internally_tagged(src, kTag, "BraidTypeJson", BraidType::kNames);
  if (!tagged) return tl::unexpected(tagged.error());
  if (const auto* map = tagged->rest.map()) {
    for (const auto& member : *map) {
      if (member.first == kTag) return src.fail(messages::duplicate_field(kTag));
    }
  }
  return with_variant(tagged->index, [&](auto empty) {
    using V = decltype(empty);
    return read_fields<V>(src, tagged->rest);
  });
}

std::size_t Codec<BraidType>::size(const T& v) {
  return compact::varint_size(v.index()) + std::visit(
                                               [](const auto& fields) -> std::size_t {
                                                 using V = std::remove_cvref_t<decltype(fields)>;
                                                 if constexpr (kUnit<V>) {
                                                   return 0;
                                                 } else {
                                                   return RecordCodec<V>::size(fields);
                                                 }
                                               },
                                               v.value);
}

void Codec<BraidType>::encode(compact::Writer& w, const T& v) {
  w.varint(v.index());
  std::visit(
      [&](const auto& fields) {
        using V = std::remove_cvref_t<decltype(fields)>;
        if constexpr (!kUnit<V>) RecordCodec<V>::encode(w, fields);
      },
      v.value);
}

Decoded<BraidType> Codec<BraidType>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(BraidType::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  return with_variant(*index, [&](auto empty) -> Decoded<BraidType> {
    using V = decltype(empty);
    if constexpr (kUnit<V>) {
      return BraidType(V{});
    } else {
      auto v = RecordCodec<V>::decode(r);
      if (!v) return tl::unexpected(v.error());
      return BraidType(std::move(*v));
    }
  });
}

}  // namespace corvane::core::encoding
