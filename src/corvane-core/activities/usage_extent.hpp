#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "corvane-core/encoding/variant.hpp"
#include "corvane-core/error/corvane_error.hpp"

namespace corvane::core::activities {

// How much of an entity an activity used: all of it, a share of it, a byte
// range of its content, or a described part. Nothing interprets the values:
// a fraction outside 0..1, an end below the start and an empty description
// are all kept as given.
//
// Invariant: a Partial extent's fraction is finite. A non-finite fraction is
// written as JSON null and could never be read back, so UsageExtent::partial
// refuses it, and every reader goes through that same check.
class UsageExtent {
 public:
  enum class Kind : std::uint8_t { Full, Partial, Bytes, Subset };

  struct Full {
    friend bool operator==(const Full&, const Full&) = default;
  };
  struct Partial {
    double fraction = 0;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  struct Bytes {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  struct Subset {
    std::string description;
    friend bool operator==(const Subset&, const Subset&) = default;
  };
  // The alternatives in declaration order: the index is the variant index.
  using Value = std::variant<Full, Partial, Bytes, Subset>;
  static constexpr std::array<std::string_view, 4> kNames = {"Full", "Partial", "Bytes", "Subset"};

  // The whole entity.
  UsageExtent() = default;
  UsageExtent(Full v) : value_(v) {}                // NOLINT(google-explicit-constructor)
  UsageExtent(Bytes v) : value_(v) {}               // NOLINT(google-explicit-constructor)
  UsageExtent(Subset v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // A share of the entity; refused (validation error) unless finite.
  [[nodiscard]] static tl::expected<UsageExtent, error::CorvaneError> partial(double fraction);

  [[nodiscard]] const Value& value() const noexcept { return value_; }
  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

  // Full, Partial { fraction: 0.5 }, Bytes { start: 0, end: 1024 },
  // Subset { description: "…" }.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const UsageExtent&, const UsageExtent&) = default;

 private:
  Value value_;
};

// Writes the debug text.
std::ostream& operator<<(std::ostream& os, const UsageExtent& extent);

}  // namespace corvane::core::activities

// The fields of the alternatives that carry data.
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

// Externally tagged: "Full", {"Partial":{"fraction":…}},
// {"Bytes":{"start":…,"end":…}}, {"Subset":{"description":"…"}}; in the
// compact shape the variant index, then the variant's fields.
template <>
struct corvane::core::encoding::Variant<corvane::core::activities::UsageExtent> {
  using E = corvane::core::activities::UsageExtent;
  static constexpr std::string_view name = "UsageExtent";
  static constexpr auto& names = E::kNames;
  static constexpr auto alternatives =
      std::make_tuple(unit(), fields<E::Partial>(), fields<E::Bytes>(), fields<E::Subset>());
  // Every reader refuses a non-finite fraction: "invalid value: floating
  // point `NaN`, expected a finite fraction" (JSON text cannot hold one).
  static std::string refuse(const E::Partial& p);
  static E make(E::Partial&& p);
};
extern template struct corvane::core::encoding::VariantCodec<corvane::core::activities::UsageExtent>;
