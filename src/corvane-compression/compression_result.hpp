#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-compression/discard_reason.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/encoding/record.hpp"
#include "corvane-core/encoding/variant.hpp"

namespace corvane::compression {

// What compressing a session gave: nothing (with the reason), one braid for
// the whole session, or braids with an optional summary braid over them.
// The caller decides what to store.
struct CompressionResult {
  struct None {
    DiscardReason reason;
  };
  struct Single {
    core::braid::Braid braid;
  };
  struct Multiple {
    std::vector<core::braid::Braid> braids;
    std::optional<core::braid::Braid> summary;
  };

  // Variant names in index order (the compact shape's index).
  static constexpr std::array<std::string_view, 3> kNames = {"None", "Single", "Multiple"};

  std::variant<None, Single, Multiple> value;

  [[nodiscard]] std::size_t index() const noexcept { return value.index(); }

  // Every braid of the result in order: none; the one braid; the braids
  // followed by the summary when there is one.
  [[nodiscard]] std::vector<const core::braid::Braid*> braids() const;
};

}  // namespace corvane::compression

namespace corvane::core::encoding {

template <>
struct Record<compression::CompressionResult::None> {
  using N = compression::CompressionResult::None;
  static constexpr std::string_view name = "None";
  static constexpr std::string_view expecting = "struct variant CompressionResult::None";
  static constexpr auto fields = std::make_tuple(field("reason", &N::reason));
};
template <>
struct Record<compression::CompressionResult::Multiple> {
  using M = compression::CompressionResult::Multiple;
  static constexpr std::string_view name = "Multiple";
  static constexpr std::string_view expecting = "struct variant CompressionResult::Multiple";
  static constexpr auto fields = std::make_tuple(field("braids", &M::braids), field("summary", &M::summary));
};

// Externally tagged: {"None":{"reason":"Rollback"}}, {"Single":<braid>},
// {"Multiple":{"braids":[…],"summary":<braid or null>}}. Compact: the index,
// then the reason's index, the braid, or the braids and the optional summary.
template <>
struct Variant<compression::CompressionResult> {
  using R = compression::CompressionResult;
  static constexpr std::string_view name = "CompressionResult";
  static constexpr auto& names = R::kNames;
  static constexpr auto alternatives =
      std::make_tuple(fields<R::None>(), newtype<&R::Single::braid>(), fields<R::Multiple>());
};
extern template struct VariantCodec<compression::CompressionResult>;

}  // namespace corvane::core::encoding
