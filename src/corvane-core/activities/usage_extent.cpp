#include "corvane-core/activities/usage_extent.hpp"

#include <array>
#include <cmath>

#include "corvane-core/activities/variant_fields.hpp"
#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::core::activities {

namespace {

constexpr std::array<std::string_view, 4> kNames = {"Full", "Partial", "Bytes", "Subset"};

// What the compact reader and the JSON value reader say about a non-finite
// fraction (JSON text cannot hold one).
constexpr std::string_view kFiniteFraction = "a finite fraction";

}  // namespace

tl::expected<UsageExtent, error::CorvaneError> UsageExtent::partial(double fraction) {
  if (!std::isfinite(fraction)) {
    return tl::unexpected(error::CorvaneError::validation("usage extent fraction must be finite, got " +
                                                          encoding::messages::float_text(fraction)));
  }
  UsageExtent e;
  e.value_ = Partial{fraction};
  return e;
}

std::string UsageExtent::debug() const {
  using encoding::messages::float_text;
  struct Visitor {
    std::string operator()(const Full&) const { return "Full"; }
    std::string operator()(const Partial& p) const { return "Partial { fraction: " + float_text(p.fraction) + " }"; }
    std::string operator()(const Bytes& b) const {
      return "Bytes { start: " + std::to_string(b.start) + ", end: " + std::to_string(b.end) + " }";
    }
    std::string operator()(const Subset& s) const {
      return "Subset { description: " + text::debug_quote(s.description) + " }";
    }
  };
  return std::visit(Visitor{}, value_);
}

std::ostream& operator<<(std::ostream& os, const UsageExtent& extent) { return os << extent.debug(); }

}  // namespace corvane::core::activities

template <>
struct corvane::core::encoding::Record<corvane::core::activities::UsageExtent::Partial> {
  using P = corvane::core::activities::UsageExtent::Partial;
  static constexpr std::string_view name = "Partial";
  static constexpr std::string_view expecting = "struct variant UsageExtent::Partial";
  static constexpr auto fields = std::make_tuple(field("fraction", &P::fraction));
};

template <>
struct corvane::core::encoding::Record<corvane::core::activities::UsageExtent::Bytes> {
  using B = corvane::core::activities::UsageExtent::Bytes;
  static constexpr std::string_view name = "Bytes";
  static constexpr std::string_view expecting = "struct variant UsageExtent::Bytes";
  static constexpr auto fields = std::make_tuple(field("start", &B::start), field("end", &B::end));
};

template <>
struct corvane::core::encoding::Record<corvane::core::activities::UsageExtent::Subset> {
  using S = corvane::core::activities::UsageExtent::Subset;
  static constexpr std::string_view name = "Subset";
  static constexpr std::string_view expecting = "struct variant UsageExtent::Subset";
  static constexpr auto fields = std::make_tuple(field("description", &S::description));
};

namespace corvane::core::encoding {

using activities::UsageExtent;

namespace {

template <class V>
using Fields = RecordCodec<V>;

std::string_view name_of(const UsageExtent& v) { return activities::kNames[v.value().index()]; }

}  // namespace

void Codec<UsageExtent>::write_text(JsonTextWriter& w, const UsageExtent& v) {
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, UsageExtent::Full>) {
          w.string(name_of(v));
        } else {
          write_variant_text(w, name_of(v), [&] { Fields<A>::write_text(w, alt); });
        }
      },
      v.value());
}

nlohmann::json Codec<UsageExtent>::to_value(const UsageExtent& v) {
  return std::visit(
      [&](const auto& alt) -> nlohmann::json {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, UsageExtent::Full>) {
          return std::string(name_of(v));
        } else {
          return variant_value(name_of(v), Fields<A>::to_value(alt));
        }
      },
      v.value());
}

Decoded<UsageExtent> Codec<UsageExtent>::read(JsonSource& src) {
  auto v = read_variant_head(src, "UsageExtent", activities::kNames);
  if (!v) return tl::unexpected(v.error());
  const auto kind = static_cast<UsageExtent::Kind>(v->index);
  if (kind == UsageExtent::Kind::Full) {
    if (auto ok = read_unit_payload(src, v->head); !ok) return tl::unexpected(ok.error());
    return UsageExtent();
  }
  if (auto ok = expect_payload(src, v->head, true); !ok) return tl::unexpected(ok.error());
  Decoded<UsageExtent> out;
  switch (kind) {
    case UsageExtent::Kind::Partial: {
      auto p = activities::read_variant_fields<UsageExtent::Partial>(src);
      if (!p) return tl::unexpected(p.error());
      auto e = UsageExtent::partial(p->fraction);
      if (!e) {
        return src.fail(messages::invalid_value(messages::found_float(p->fraction), activities::kFiniteFraction));
      }
      out = std::move(*e);
      break;
    }
    case UsageExtent::Kind::Bytes: {
      auto b = activities::read_variant_fields<UsageExtent::Bytes>(src);
      if (!b) return tl::unexpected(b.error());
      out = UsageExtent(*b);
      break;
    }
    default: {
      auto s = activities::read_variant_fields<UsageExtent::Subset>(src);
      if (!s) return tl::unexpected(s.error());
      out = UsageExtent(std::move(*s));
      break;
    }
  }
  if (auto ok = src.end_enum(v->head); !ok) return tl::unexpected(ok.error());
  return out;
}

std::size_t Codec<UsageExtent>::size(const UsageExtent& v) {
  return std::visit(
      [](const auto& alt) -> std::size_t {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, UsageExtent::Full>) {
          return 1;
        } else {
          return 1 + Fields<A>::size(alt);
        }
      },
      v.value());
}

void Codec<UsageExtent>::encode(compact::Writer& w, const UsageExtent& v) {
  w.varint(v.value().index());
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (!std::is_same_v<A, UsageExtent::Full>) Fields<A>::encode(w, alt);
      },
      v.value());
}

Decoded<UsageExtent> Codec<UsageExtent>::decode(compact::Reader& r) {
  auto index = r.variant_index(static_cast<std::uint32_t>(activities::kNames.size()));
  if (!index) return tl::unexpected(index.error());
  switch (static_cast<UsageExtent::Kind>(*index)) {
    case UsageExtent::Kind::Full:
      return UsageExtent();
    case UsageExtent::Kind::Partial: {
      auto p = Fields<UsageExtent::Partial>::decode(r);
      if (!p) return tl::unexpected(p.error());
      auto e = UsageExtent::partial(p->fraction);
      if (!e) return fail(messages::invalid_value(messages::found_float(p->fraction), activities::kFiniteFraction));
      return std::move(*e);
    }
    case UsageExtent::Kind::Bytes: {
      auto b = Fields<UsageExtent::Bytes>::decode(r);
      if (!b) return tl::unexpected(b.error());
      return UsageExtent(*b);
    }
    case UsageExtent::Kind::Subset:
      break;
  }
  auto s = Fields<UsageExtent::Subset>::decode(r);
  if (!s) return tl::unexpected(s.error());
  return UsageExtent(std::move(*s));
}

}  // namespace corvane::core::encoding
