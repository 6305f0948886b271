#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::core::braid::fennick {

// Licences that content may be offered under.
enum class LicenseId {
  Mit,
  Apache20,
  Gpl30,
  Agpl30,
  CcBy40,
  CcBySa40,
  Cc010,
  Proprietary,
};

// The licence's short identifier: "MIT", "Apache-2.0", "CC-BY-4.0", ….
[[nodiscard]] std::string_view identifier(LicenseId id) noexcept;

// The licence terms of a work: it may be used under any one of `any_of`.
struct LicenseExpression {
  std::vector<LicenseId> any_of;

  // The identifiers joined with " OR " ("MIT OR Apache-2.0"); empty when
  // the expression names no licence.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const LicenseExpression&, const LicenseExpression&) = default;
};

}  // namespace corvane::core::braid::fennick

template <>
struct corvane::core::encoding::UnitEnum<corvane::core::braid::fennick::LicenseId> {
  static constexpr std::string_view name = "LicenseId";
  static constexpr std::array<std::string_view, 8> names = {"Mit",    "Apache20", "Gpl30", "Agpl30",
                                                            "CcBy40", "CcBySa40", "Cc010", "Proprietary"};
};

template <>
struct corvane::core::encoding::Record<corvane::core::braid::fennick::LicenseExpression> {
  static constexpr std::string_view name = "LicenseExpression";
  static constexpr auto fields =
      std::make_tuple(field("any_of", &corvane::core::braid::fennick::LicenseExpression::any_of));
};
