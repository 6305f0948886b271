#pragma once

#include <cstdint>
#include <vector>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::store {

// One page of a query's results.
struct QueryResult {
  std::vector<core::braid::Braid> braids;  // the page, in result order
  std::uint64_t total_count = 0;           // matches before paging
  bool has_more = false;                   // matches remain after this page

};

}  // namespace corvane::store

template <>
struct corvane::core::encoding::Record<corvane::store::QueryResult> {
  using T = corvane::store::QueryResult;
  static constexpr std::string_view name = "QueryResult";
  static constexpr auto fields = std::make_tuple(field("braids", &T::braids), field("total_count", &T::total_count),
                                                 field("has_more", &T::has_more));
};
