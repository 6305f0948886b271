#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "corvane-core/encoding/enum.hpp"

namespace corvane::store {

// The order of a query's results; every order is a stable sort on an
// unsigned key.
enum class QueryOrder : std::uint8_t {
  NewestFirst,    // generated_at_time, descending (the default)
  OldestFirst,    // generated_at_time, ascending
  LargestFirst,   // size, descending
  SmallestFirst,  // size, ascending
};

}  // namespace corvane::store

template <>
struct corvane::core::encoding::UnitEnum<corvane::store::QueryOrder> {
  static constexpr std::string_view name = "QueryOrder";
  static constexpr std::array<std::string_view, 4> names = {"NewestFirst", "OldestFirst", "LargestFirst",
                                                            "SmallestFirst"};
};
