#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"

namespace corvane::compression {

// How one level of a hierarchical plan groups what the level below gives it.
// Nothing in the service carries a plan out; the engine only tells the
// strategies apart.
struct GroupingStrategy {
  // Runs of `size` consecutive vertices in session order.
  struct FixedSize {
    std::uint64_t size;
    friend bool operator==(const FixedSize&, const FixedSize&) = default;
  };
  // One group per agent.
  struct ByAgent {
    friend bool operator==(const ByAgent&, const ByAgent&) = default;
  };
  // One group per activity type.
  struct ByActivityType {
    friend bool operator==(const ByActivityType&, const ByActivityType&) = default;
  };
  // Windows of `window_ns` nanoseconds of vertex time.
  struct Temporal {
    std::uint64_t window_ns;
    friend bool operator==(const Temporal&, const Temporal&) = default;
  };
  // Bands of this many depth steps.
  struct ByDepth {
    std::uint64_t band;
    friend bool operator==(const ByDepth&, const ByDepth&) = default;
  };

  // Variant names in index order (the compact shape's index).
  static constexpr std::array<std::string_view, 5> kNames = {"FixedSize", "ByAgent", "ByActivityType", "Temporal",
                                                             "ByDepth"};

  std::variant<FixedSize, ByAgent, ByActivityType, Temporal, ByDepth> value;

  [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
  [[nodiscard]] std::string_view variant_name() const noexcept { return kNames[value.index()]; }

  friend bool operator==(const GroupingStrategy&, const GroupingStrategy&) = default;
};

}  // namespace corvane::compression

namespace corvane::core::encoding {

template <>
struct Record<compression::GroupingStrategy::FixedSize> {
  static constexpr std::string_view name = "FixedSize";
  static constexpr std::string_view expecting = "struct variant GroupingStrategy::FixedSize";
  static constexpr auto fields = std::make_tuple(field("size", &compression::GroupingStrategy::FixedSize::size));
};
template <>
struct Record<compression::GroupingStrategy::Temporal> {
  static constexpr std::string_view name = "Temporal";
  static constexpr std::string_view expecting = "struct variant GroupingStrategy::Temporal";
  static constexpr auto fields =
      std::make_tuple(field("window_ns", &compression::GroupingStrategy::Temporal::window_ns));
};

// Externally tagged: "ByAgent", "ByActivityType", {"FixedSize":{"size":n}},
// {"Temporal":{"window_ns":n}}, {"ByDepth":n}. Compact: the index, then the
// variant's number when it has one.
template <>
struct Variant<compression::GroupingStrategy> {
  using G = compression::GroupingStrategy;
  static constexpr std::string_view name = "GroupingStrategy";
  static constexpr auto& names = G::kNames;
  static constexpr auto alternatives = std::make_tuple(fields<G::FixedSize>(), unit(), unit(), fields<G::Temporal>(),
                                                       newtype<&G::ByDepth::band>());
};
extern template struct VariantCodec<compression::GroupingStrategy>;

}  // namespace corvane::core::encoding
