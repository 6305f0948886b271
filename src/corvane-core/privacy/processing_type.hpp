#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "corvane-core/encoding/enum.hpp"

namespace corvane::core::privacy {

// A kind of processing that privacy terms can restrict; All restricts every
// kind.
enum class ProcessingType : std::uint8_t { Attribution, RewardCalculation, Analytics, ThirdPartySharing, All };

std::ostream& operator<<(std::ostream& os, ProcessingType p);

}  // namespace corvane::core::privacy

template <>
struct corvane::core::encoding::UnitEnum<corvane::core::privacy::ProcessingType> {
  static constexpr std::string_view name = "ProcessingType";
  static constexpr std::array<std::string_view, 5> names = {"Attribution", "RewardCalculation", "Analytics",
                                                            "ThirdPartySharing", "All"};
};
